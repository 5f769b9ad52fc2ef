// Waiting for Ctrl-C or for a command's end on the main thread. The signal
// handler (POSIX) or the console control handler (Windows, on a thread of its
// own) and the command's thread post a one-letter reason; the main thread
// takes what has been posted. Each system does this its own way.
#ifndef KEL_CARD_CTRL_C_WAIT_H
#define KEL_CARD_CTRL_C_WAIT_H

#include <functional>
#include <string>
#include <thread>

namespace kelcard {

constexpr char kWokenByCtrlC = 'i';
constexpr char kWokenByCommandEnd = 'd';

// Routes Ctrl-C to `onCtrlC`, which sets the flag and posts kWokenByCtrlC;
// false when there is no way to wait here (then Ctrl-C only sets the flag
// through `onCtrlC` and the caller runs the command itself).
bool routeCtrlC(void (*onCtrlC)());

// Posts a reason; safe in a signal handler and from any thread.
void postWake(char why);

// Waits at most `timeoutMs` (< 0: without a limit) for posted reasons and
// returns those that came (empty when the time ran out); false when the
// waiting failed for good.
bool waitWake(int timeoutMs, std::string& reasons);

// Starts `body` on a thread that leaves Ctrl-C to this one, with every thread
// it starts: a blocking call there is never cut short by it.
std::thread startWithoutCtrlC(std::function<void()> body);

// Ends the process at once with `code`: no destructors, no flushes, nothing
// that could wait for a lock the command's thread holds.
[[noreturn]] void endProcessNow(int code);

}  // namespace kelcard

#endif
