// Ctrl-C: every command ends soon after it, with exit 130 and a message that
// starts "interrupted". The command runs on a thread of its own while the
// main thread waits for it or for Ctrl-C. After Ctrl-C the command has a
// short while to stop by itself at its next chunk (the card library asks the
// progress callback; the tool's own loops check between calls). A library
// call that cannot stop so soon (a PROM erase polls every two seconds, a
// control request may wait ten) is left to run and the process ends as the
// default Ctrl-C would end it: the card is left as it is at that moment, and
// the message says what that means (see InterruptNote).
#ifndef KEL_CARD_INTERRUPT_H
#define KEL_CARD_INTERRUPT_H

#include "exit_codes.h"

#include <atomic>
#include <functional>
#include <string>

namespace kelcard {

// Set once Ctrl-C was pressed; long operations stop at their next chunk.
extern std::atomic<bool> interrupted;

// The "interrupted" error, naming what the interruption leaves (the note in
// force), e.g. "interrupted: the FPGA is not configured".
ToolError interruptedError();
// Throws interruptedError() when Ctrl-C was pressed.
void stopIfInterrupted();

// What an interruption leaves while this object lives, such as "the FPGA is
// not configured"; the note in force before it comes back at its end.
class InterruptNote {
public:
    explicit InterruptNote(const std::string& leaves);
    ~InterruptNote();
    InterruptNote(const InterruptNote&) = delete;
    InterruptNote& operator=(const InterruptNote&) = delete;
    // The operation moved on to a phase that leaves something else.
    void change(const std::string& leaves);

private:
    std::string previous_;
};

// For a command that Ctrl-C ends as planned (listen): it is waited for
// without a limit after the first Ctrl-C; a second one still ends it.
void ctrlCEndsCommand();

// The command's thread calls this before it reports how the command ended
// (its error, its JSON document): false when the command was abandoned
// after Ctrl-C, and then it must report nothing. Once it is true, Ctrl-C
// waits for the report (a second Ctrl-C still ends the process at once).
bool claimCommandEnd();

// Runs `command` on a thread of its own and returns when it has returned.
// When it has not stopped a short while after Ctrl-C (or at once after a
// second Ctrl-C), `abandon` runs on this thread with the message of
// interruptedError(), while the command's thread runs on, and the process
// ends with exit code 130. `abandon` must not use stdio: the command's
// thread may hold its locks (blocked writing to a full pipe, for one).
void runInterruptible(const std::function<void()>& command,
                      const std::function<void(const std::string& message)>& abandon);

}  // namespace kelcard

#endif
