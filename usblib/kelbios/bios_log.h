// The BIOS log and its conventions. To *log* is to write to the log stream;
// to *mirror* is to write the same text to standard output as well, only when
// the log stream is not standard output, so that nothing is written twice.
#ifndef KELBIOS_BIOS_LOG_H
#define KELBIOS_BIOS_LOG_H

#include "KelBios.h"

#include <cstdio>

namespace kelbios {

// The log stream: "Logs/kelbios.log" opened at load, or standard output.
std::FILE* logStream();
bool logIsStandardOutput();

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Standard output only, and only when the log is not standard output.
void mirror(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Both of the above with the same text.
void logAndMirror(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the log stream (tests read exact lines from their own stream);
// returns the previous one. Exported for the project's own tests only.
KELBIOS_API std::FILE* setLogStream(std::FILE* stream);

}  // namespace kelbios

#endif
