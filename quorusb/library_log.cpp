/*
 * Holds the log stream in an atomic pointer, filled at load; each line reads it once, so a swap
 * midway cannot change the stream under it.
 */
#include "library_log.h"

#include "platform/log_file.h"

#include <atomic>
#include <cstdarg>

namespace quor {

namespace {

std::FILE* openAtLoad()
{
    return platform::openFreshLog("Logs/quorusb.log");
}

std::atomic<std::FILE*> logStream{openAtLoad()};

}  // namespace

std::FILE* libraryLog()
{
    return logStream.load(std::memory_order_relaxed);
}

void libraryLogLine(const char* format, ...)
{
    std::FILE* stream = libraryLog();
    if (!stream) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}

std::FILE* setLibraryLog(std::FILE* stream)
{
    // The previous stream is handed back still open.
    return logStream.exchange(stream);
}

}  // namespace quor
