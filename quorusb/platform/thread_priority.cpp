/*
 * Raises the calling thread's priority by one step through the system's own call, and merely
 * reports success on systems other than Windows and Linux.
 */
#include "platform/thread_priority.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quor::platform {

#if defined(_WIN32)

bool raiseCurrentThreadPriority()
{
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

#elif defined(__linux__)

bool raiseCurrentThreadPriority()
{
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from an error.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return false;
    constexpr int kHighestNice = -20;
    if (current <= kHighestNice) return true;
    // A lower nice value means a higher priority: 0 becomes -1.
    if (::setpriority(PRIO_PROCESS, tid, current - 1) == 0) return true;
    return errno == EACCES || errno == EPERM;
}

#else

bool raiseCurrentThreadPriority()
{
    return true;
}

#endif

}  // namespace quor::platform
