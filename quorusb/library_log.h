// The library log "Logs/quorusb.log": opened when the library is loaded
// (created or emptied), never closed; null when it cannot be opened, and then
// its lines are dropped.
#ifndef QUORUSB_LIBRARY_LOG_H
#define QUORUSB_LIBRARY_LOG_H

#include "quorusb/export.h"

#include <cstdio>

namespace quor {

// The stream lines go to; null when there is no log.
std::FILE* libraryLog();

// printf-style line to the library log (dropped when there is none).
void libraryLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Points the library log at another stream (tests read the lines there);
// returns the previous one. Reached by the project's own tests through the static archive.
std::FILE* setLibraryLog(std::FILE* stream);

}  // namespace quor

#endif
