#include "stop_signals.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

namespace kelendpoint {

#if defined(_WIN32)

// Windows runs the console control handler on a thread of its own: it hands
// the event to the main thread under a mutex and a condition variable.
//   Ctrl-C                      -> Ctrl-C (SIGINT)
//   Ctrl-Break                  -> SIGTERM: it is what a console program is
//                                  sent to end it (GenerateConsoleCtrlEvent
//                                  reaches a process group with it only)
//   console closed, log-off,
//   shutdown                    -> SIGTERM: the handler must not return before
//                                  the process ends (Windows would end it
//                                  then), so it waits while the run closes
//                                  the card; Windows ends it after about 5 s
//                                  regardless.
// `taskkill /f` and TerminateProcess cannot be seen by a program at all.

namespace {

std::mutex stateMutex;
std::condition_variable stateChanged;
int pendingSignal = 0;  // guarded by stateMutex; 0: none
bool doneWake = false;  // guarded by stateMutex

void post(int signal)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Another event before the main thread looks merges with the first,
        // as a signal already pending does on Linux.
        if (pendingSignal == 0) pendingSignal = signal;
    }
    stateChanged.notify_all();
}

BOOL WINAPI onConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: post(kStopByCtrlC); return TRUE;
    case CTRL_BREAK_EVENT: post(kStopByTerm); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        post(kStopByTerm);
        for (;;) ::Sleep(INFINITE);  // the run ends the process
    default: return FALSE;
    }
}

}  // namespace

void holdStopSignals()
{
    ::SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

void wakeForDone()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        doneWake = true;
    }
    stateChanged.notify_all();
}

int waitForStop(const std::chrono::steady_clock::time_point* deadline)
{
    std::unique_lock<std::mutex> lock(stateMutex);
    const auto woken = [] { return pendingSignal != 0 || doneWake; };
    if (deadline)
        stateChanged.wait_until(lock, *deadline, woken);
    else
        stateChanged.wait(lock, woken);
    doneWake = false;
    const int signal = pendingSignal;
    pendingSignal = 0;
    return signal;
}

// ExitProcess would run the DLLs' detach handlers, which may wait for a lock
// the card thread holds; terminating is the `_exit` of Windows.
void letStopSignalsEndTheProcess()
{
    ::SetConsoleCtrlHandler(&onConsoleControl, FALSE);
}

void endProcessNow(int code)
{
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

#else

// SIGINT and SIGTERM are blocked in every thread and taken by sigwait on the
// main thread; the card thread says it is done with SIGUSR1 to it.

namespace {

constexpr int kDoneSignal = SIGUSR1;

sigset_t held;
pthread_t mainThread{};

}  // namespace

void holdStopSignals()
{
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, kDoneSignal);
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    mainThread = pthread_self();
}

void wakeForDone()
{
    pthread_kill(mainThread, kDoneSignal);
}

int waitForStop(const std::chrono::steady_clock::time_point* deadline)
{
    int signal = 0;
    if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        signal = sigtimedwait(&held, nullptr, &wait);
        if (signal < 0) return 0;  // the deadline, or an interruption
    } else if (sigwait(&held, &signal) != 0) {
        return 0;
    }
    return signal == SIGINT || signal == SIGTERM ? signal : 0;
}

void letStopSignalsEndTheProcess()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void endProcessNow(int code)
{
    ::_exit(code);
}

#endif

}  // namespace kelendpoint
