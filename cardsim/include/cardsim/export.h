/* Symbol visibility of the simulated card's test interface. Everything in the
 * library is hidden unless marked; the build defines CARDSIM_BUILDING_LIBRARY. */
#ifndef CARDSIM_EXPORT_H
#define CARDSIM_EXPORT_H

#if defined(_WIN32)
#  if defined(CARDSIM_BUILDING_LIBRARY)
#    define CARDSIM_API __declspec(dllexport)
#  else
#    define CARDSIM_API __declspec(dllimport)
#  endif
#else
#  define CARDSIM_API __attribute__((visibility("default")))
#endif

/* For internals nested in an exported class, which would otherwise inherit
 * its visibility. */
#if defined(_WIN32)
#  define CARDSIM_LOCAL
#else
#  define CARDSIM_LOCAL __attribute__((visibility("hidden")))
#endif

#endif
