// Whether a standard stream is a terminal (a console on Windows), for tools
// that draw progress only where someone watches. Header-only: the tools
// compile it themselves.
#ifndef QUORUSB_PLATFORM_TERMINAL_H
#define QUORUSB_PLATFORM_TERMINAL_H

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quor::platform {

// `fd`: 0, 1 or 2.
inline bool isTerminal(int fd)
{
#if defined(_WIN32)
    // _isatty() is true for any character device (NUL too) and returns 64,
    // not 1; only a console has a console mode.
    DWORD mode = 0;
    const intptr_t handle = _get_osfhandle(fd);
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
#else
    return ::isatty(fd) != 0;
#endif
}

}  // namespace quor::platform

#endif
