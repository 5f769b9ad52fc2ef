// Whether a standard stream is a terminal (a console on Windows), for tools
// that draw progress only where someone watches, and the control sequences
// such a line is drawn with. Header-only: the tools compile it themselves.
#ifndef QUORUSB_PLATFORM_TERMINAL_H
#define QUORUSB_PLATFORM_TERMINAL_H

#include <cstdio>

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

// While it lives, the terminal behind `fd` interprets control sequences
// (the progress line's "ESC[K", which clears the rest of the line) where it
// can be made to: a Windows console does only with virtual terminal
// processing on, which is turned on here and its old mode restored after.
// Where it cannot (no console, or one too old for it), available() is false
// and a line has to be ended without sequences.
class TerminalSequences {
public:
    explicit TerminalSequences(int fd)
    {
#if defined(_WIN32)
        const intptr_t handle = _get_osfhandle(fd);
        if (handle == -1) return;
        handle_ = reinterpret_cast<HANDLE>(handle);
        if (!GetConsoleMode(handle_, &oldMode_)) return;
        if (!(oldMode_ & kVirtualTerminalProcessing)) {
            changed_ = SetConsoleMode(handle_, oldMode_ | kVirtualTerminalProcessing) != 0;
            if (!changed_) return;
        }
        // A console may take the mode and still print the sequence as text
        // (wine's does): one that interprets "ESC[K" leaves the cursor where
        // it was. What a console that does not prints there is overwritten
        // by the line drawn next, which starts at the line's start; what the
        // program wrote before goes first.
        std::fflush(stdout);
        std::fflush(stderr);
        CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
        DWORD written = 0;
        available_ = GetConsoleScreenBufferInfo(handle_, &before) &&
                     WriteConsoleA(handle_, "\033[K", 3, &written, nullptr) &&
                     GetConsoleScreenBufferInfo(handle_, &after) &&
                     after.dwCursorPosition.X == before.dwCursorPosition.X &&
                     after.dwCursorPosition.Y == before.dwCursorPosition.Y;
        if (available_ || !changed_) return;
        SetConsoleMode(handle_, oldMode_);
        changed_ = false;
#else
        available_ = ::isatty(fd) != 0;
#endif
    }

    ~TerminalSequences()
    {
#if defined(_WIN32)
        if (changed_) SetConsoleMode(handle_, oldMode_);
#endif
    }

    TerminalSequences(const TerminalSequences&) = delete;
    TerminalSequences& operator=(const TerminalSequences&) = delete;

    bool available() const { return available_; }

private:
#if defined(_WIN32)
    // ENABLE_VIRTUAL_TERMINAL_PROCESSING, which older SDK headers lack.
    static constexpr DWORD kVirtualTerminalProcessing = 0x0004;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD oldMode_ = 0;
    bool changed_ = false;
#endif
    bool available_ = false;
};

}  // namespace quor::platform

#endif
