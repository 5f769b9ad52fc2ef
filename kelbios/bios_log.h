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
// A line, or part of one, that is already text: log("%s", text) without the
// format.
void logText(const char* text);
// Standard output only, and only when the log is not standard output.
void mirror(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Both of the above with the same text.
void logAndMirror(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out the buffered log lines. The log is fully buffered for speed; it
// is written out whenever the card is idle (no request waiting), before an
// error status is returned, and after a request or completion once a second
// has passed since it was last written, so that a program killed afterwards
// loses at most the last second.
void flushLog();

// Writes the log out when a second has passed (platform clock) since it was
// last written. Called once per request and per completion, never per line:
// a system under test that keeps the card busy then costs a write of at most
// a second's lines at a time, not of the whole buffer at once.
void flushLogIfDue();

// Hands `status` back, the log written out first when it is an error.
inline _PCIEKEL_STATUS_t flushedOnError(_PCIEKEL_STATUS_t status)
{
    if (status != PCIEKEL_STATUS_SUCCESS) flushLog();
    return status;
}

// Replaces the log stream (tests read exact lines from their own stream);
// returns the previous one. Reached by the project's own tests through the static archive.
std::FILE* setLogStream(std::FILE* stream);

}  // namespace kelbios

#endif
