#include "bios_log.h"

#include <cstdarg>

namespace kelbios {

namespace {

constexpr const char* kLogPath = "Logs/kelbios.log";
constexpr size_t kLogBufferBytes = 8u * 1024u * 1024u;

std::FILE* stream = nullptr;

// Runs when the library is loaded: the log file is created (or emptied) and
// fully buffered; without it, standard output serves as the log.
__attribute__((constructor)) void openLogAtLoad()
{
    stream = std::fopen(kLogPath, "w");
    if (!stream) stream = stdout;
    std::setvbuf(stream, nullptr, _IOFBF, kLogBufferBytes);
}

// Runs when the library is unloaded: closing writes out the buffer.
__attribute__((destructor)) void closeLogAtUnload()
{
    if (stream && stream != stdout) std::fclose(stream);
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

std::FILE* setLogStream(std::FILE* replacement)
{
    std::FILE* previous = stream;
    stream = replacement;
    return previous;
}

}  // namespace kelbios
