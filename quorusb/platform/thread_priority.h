// Raising the calling thread's priority one step above normal (the
// interrupt listener does, so that it drains the card's events promptly).
#ifndef QUORUSB_PLATFORM_THREAD_PRIORITY_H
#define QUORUSB_PLATFORM_THREAD_PRIORITY_H

namespace quor::platform {

// False only on an unexpected failure. On Linux a nice value one lower than
// the process's; the lack of the right to lower it (most users) counts as
// success, since the thread works the same. On Windows
// THREAD_PRIORITY_ABOVE_NORMAL.
bool raiseCurrentThreadPriority();

}  // namespace quor::platform

#endif
