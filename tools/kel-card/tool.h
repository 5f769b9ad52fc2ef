// What every command gets: the output, the chosen card, and whether Ctrl-C
// was pressed. Commands register themselves (see commands.h).
#ifndef KEL_CARD_TOOL_H
#define KEL_CARD_TOOL_H

#include "card_session.h"
#include "output.h"

#include <atomic>
#include <memory>

namespace kelcard {

struct Tool {
    Output out;
    CardChoice choice;
    std::unique_ptr<CardSession> session;

    CardSession& card() { return *session; }
};

// Set by the SIGINT handler; long operations stop at their next chunk.
extern std::atomic<bool> interrupted;
// Throws the "interrupted" error when Ctrl-C was pressed.
void stopIfInterrupted();

}  // namespace kelcard

#endif
