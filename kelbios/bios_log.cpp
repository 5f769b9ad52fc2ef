#include "bios_log.h"

#include "platform/clock.h"
#include "platform/log_file.h"

#include <cstdarg>
#include <cstdlib>

namespace kelbios {

namespace {

constexpr const char* kLogPath = "Logs/kelbios.log";
constexpr size_t kLogBufferBytes = 8u * 1024u * 1024u;
// The longest the log's lines stay in the buffer while the card is busy.
constexpr uint32_t kFlushPeriodMs = 1000;

std::FILE* stream = nullptr;
// The file opened at load (tests may point `stream` elsewhere meanwhile).
std::FILE* ownFile = nullptr;
// The log's buffer. The C library takes the size of a buffer it allocates
// itself only as a hint (glibc uses a few KiB), so the buffer is ours. When
// standard output is the log it keeps the buffer until the process ends.
char* buffer = nullptr;
// Platform tick of the latest write-out.
uint32_t lastFlushMs = 0;

// Runs when the library is loaded: the log file is started afresh (an earlier
// non-empty log is kept as kelbios.1.log) and fully buffered; without it,
// standard output serves as the log.
__attribute__((constructor)) void openLogAtLoad()
{
    ownFile = quor::platform::openFreshLog(kLogPath);
    stream = ownFile ? ownFile : stdout;
    buffer = static_cast<char*>(std::malloc(kLogBufferBytes));
    std::setvbuf(stream, buffer, _IOFBF, buffer ? kLogBufferBytes : BUFSIZ);
}

// Runs when the library is unloaded: closing writes out the buffer.
__attribute__((destructor)) void closeLogAtUnload()
{
    if (ownFile) {
        std::fclose(ownFile);
        std::free(buffer);
        buffer = nullptr;
        ownFile = nullptr;
    }
    stream = nullptr;
}

void write(std::FILE* to, const char* format, va_list args)
{
    if (to) std::vfprintf(to, format, args);
}

}  // namespace

std::FILE* logStream()
{
    return stream;
}

bool logIsStandardOutput()
{
    return stream == stdout;
}

void log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(stream, format, args);
    va_end(args);
}

void logText(const char* text)
{
    if (stream) std::fputs(text, stream);
}

void mirror(const char* format, ...)
{
    if (logIsStandardOutput()) return;
    va_list args;
    va_start(args, format);
    write(stdout, format, args);
    va_end(args);
}

void logAndMirror(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    write(stream, format, args);
    if (!logIsStandardOutput()) write(stdout, format, copy);
    va_end(copy);
    va_end(args);
}

void flushLog()
{
    if (stream) std::fflush(stream);
    lastFlushMs = quor::platform::tickMs();
}

void flushLogIfDue()
{
    if (quor::platform::tickMs() - lastFlushMs >= kFlushPeriodMs) flushLog();
}

std::FILE* setLogStream(std::FILE* replacement)
{
    std::FILE* previous = stream;
    stream = replacement;
    return previous;
}

}  // namespace kelbios
