#include "ctrl_c_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace kelcard {

#if defined(_WIN32)

// Windows runs the console control handler on a thread of its own, so it may
// take a lock: the reasons wait under a mutex with a condition variable.

namespace {

std::mutex wakeMutex;
std::condition_variable wakeChanged;
std::string pending;  // guarded by wakeMutex

void (*ctrlCHandler)() = nullptr;

BOOL WINAPI onConsoleControl(DWORD event)
{
    // Ctrl-Break is the console's other interrupt key; both mean "stop".
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (ctrlCHandler) ctrlCHandler();
    return TRUE;
}

}  // namespace

bool routeCtrlC(void (*onCtrlC)())
{
    ctrlCHandler = onCtrlC;
    return SetConsoleCtrlHandler(&onConsoleControl, TRUE) != 0;
}

void postWake(char why)
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        pending += why;
    }
    wakeChanged.notify_all();
}

bool waitWake(int timeoutMs, std::string& reasons)
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    if (timeoutMs < 0)
        wakeChanged.wait(lock, [] { return !pending.empty(); });
    else
        wakeChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !pending.empty(); });
    reasons.swap(pending);
    pending.clear();
    return true;
}

// Ctrl-C reaches no thread of ours there but the control handler's own.
std::thread startWithoutCtrlC(std::function<void()> body)
{
    return std::thread(std::move(body));
}

// ExitProcess would run the DLLs' detach handlers, which may wait for a lock
// the abandoned thread holds; terminating is the `_exit` of Windows.
void endProcessNow(int code)
{
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

#else

// The self-pipe the signal handler and the command's thread wake the main
// thread through.

namespace {

int wakeRead = -1;
int wakeWrite = -1;

void (*ctrlCHandler)() = nullptr;

void onSigint(int)
{
    const int savedErrno = errno;
    if (ctrlCHandler) ctrlCHandler();
    errno = savedErrno;
}

}  // namespace

bool routeCtrlC(void (*onCtrlC)())
{
    ctrlCHandler = onCtrlC;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::signal(SIGINT, onSigint);
        return false;
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = &onSigint;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

void postWake(char why)
{
    if (wakeWrite < 0) return;
    const ssize_t written = ::write(wakeWrite, &why, 1);
    (void)written;  // a full pipe already holds a wake-up
}

bool waitWake(int timeoutMs, std::string& reasons)
{
    reasons.clear();
    for (;;) {
        pollfd wait{wakeRead, POLLIN, 0};
        const int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) return true;
        char why[16];
        const ssize_t got = ::read(wakeRead, why, sizeof why);
        if (got > 0) reasons.append(why, static_cast<size_t>(got));
        return true;
    }
}

std::thread startWithoutCtrlC(std::function<void()> body)
{
    sigset_t ctrlC, previous;
    sigemptyset(&ctrlC);
    sigaddset(&ctrlC, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &ctrlC, &previous);
    std::thread started(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void endProcessNow(int code)
{
    ::_exit(code);
}

#endif

}  // namespace kelcard
