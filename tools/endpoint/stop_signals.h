// The signals that stop a kel-endpoint run, taken on the main thread while
// the card thread works, and the card thread's word that it is done. Linux
// delivers SIGINT (Ctrl-C) and SIGTERM; Windows has console control events
// instead, mapped onto the same two numbers so that the exit codes (128 + the
// number) and the messages are the same on both.
#ifndef KEL_ENDPOINT_STOP_SIGNALS_H
#define KEL_ENDPOINT_STOP_SIGNALS_H

#include <chrono>
#include <csignal>

namespace kelendpoint {

constexpr int kStopByCtrlC = SIGINT;
constexpr int kStopByTerm = SIGTERM;

// First thing in main, on the main thread: from here on a stop signal waits
// for waitForStop() to take it (no handler runs inside the libraries), and
// every thread started later leaves the signals to the main thread.
void holdStopSignals();

// The card thread is done: wakes waitForStop(). Any thread may call it.
void wakeForDone();

// Waits for a stop signal or the done wake-up, until `deadline` when one is
// given: kStopByCtrlC or kStopByTerm, or 0 for the wake-up, the deadline or a
// spurious wake (the caller looks at its state again).
int waitForStop(const std::chrono::steady_clock::time_point* deadline);

// From here on a further stop signal ends the process the system's way, even
// while this thread is stuck in a write (standard output nobody reads): the
// first thing of an end at once.
void letStopSignalsEndTheProcess();

// Ends the process at once with `code`, running nothing of the libraries'
// (another thread may be inside them, holding their locks).
[[noreturn]] void endProcessNow(int code);

}  // namespace kelendpoint

#endif
