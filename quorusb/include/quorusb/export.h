/** @file quorusb/export.h
 * Symbol visibility of the card access library. Everything is hidden unless
 * marked with QUORUSB_API; the build defines QUORUSB_BUILDING_LIBRARY, and
 * programs that link the library's static archive QUORUSB_STATIC. */

/** @def QUORUSB_API
 * Marks the card library's exported names (imported by callers on Windows). */
#ifndef QUORUSB_EXPORT_H
#define QUORUSB_EXPORT_H

#if defined(_WIN32)
#  if defined(QUORUSB_STATIC)
#    define QUORUSB_API
#  elif defined(QUORUSB_BUILDING_LIBRARY)
#    define QUORUSB_API __declspec(dllexport)
#  else
#    define QUORUSB_API __declspec(dllimport)
#  endif
#else
#  define QUORUSB_API __attribute__((visibility("default")))
#endif

#endif
