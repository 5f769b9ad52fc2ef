// The few POSIX calls the tools and tests use that Windows spells otherwise,
// given their POSIX names there. Windows builds include it in every tool and
// test source (cmake/windows.cmake); it is empty elsewhere.
#ifndef QUORUSB_PLATFORM_POSIX_ON_WINDOWS_H
#define QUORUSB_PLATFORM_POSIX_ON_WINDOWS_H

#if defined(_WIN32) && defined(__cplusplus)

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <direct.h>
#include <io.h>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && std::getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name)
{
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

inline std::tm* gmtime_r(const std::time_t* t, std::tm* out)
{
    return gmtime_s(out, t) == 0 ? out : nullptr;
}

// A new folder from a template ending in XXXXXX, as POSIX mkdtemp.
inline char* mkdtemp(char* pattern)
{
    const size_t n = std::strlen(pattern) + 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tried(pattern);
        if (_mktemp_s(&tried[0], n) != 0) return nullptr;
        if (_mkdir(tried.c_str()) == 0) {
            std::memcpy(pattern, tried.c_str(), n);
            return pattern;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

// Folders have no POSIX modes there.
inline int mkdir(const char* path, int)
{
    return _mkdir(path);
}

#endif

#endif
