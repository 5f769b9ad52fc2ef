// Opening a library's log file at load: the file is started afresh, but a
// non-empty log of an earlier run is kept first, so that a short run (a
// --help, a typo) does not erase the log of the run that mattered.
//
//   Logs/quorusb.log -> Logs/quorusb.1.log -> ... -> Logs/quorusb.3.log (dropped)
//
// Header-only: each library compiles its own copy (nothing of it is exported).
#ifndef QUORUSB_PLATFORM_LOG_FILE_H
#define QUORUSB_PLATFORM_LOG_FILE_H

#include <cstdio>
#include <string>

#include <sys/stat.h>

namespace quor::platform {

// Earlier logs kept beside the current one.
constexpr int kKeptLogGenerations = 3;

// "Logs/name.log", 2 -> "Logs/name.2.log".
inline std::string logGenerationPath(const std::string& path, int generation)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    return stem + "." + std::to_string(generation) + extension;
}

// Moves a non-empty `path` to generation 1 (and older generations one up,
// the oldest dropped), then creates `path` empty, or empties it, for writing.
// Null when the file cannot be opened (no Logs folder); nothing is moved then.
inline std::FILE* openFreshLog(const char* path)
{
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const std::string current(path);
        std::remove(logGenerationPath(current, kKeptLogGenerations).c_str());
        for (int g = kKeptLogGenerations - 1; g >= 1; --g)
            std::rename(logGenerationPath(current, g).c_str(), logGenerationPath(current, g + 1).c_str());
        std::rename(path, logGenerationPath(current, 1).c_str());
    }
    return std::fopen(path, "w");
}

}  // namespace quor::platform

#endif
