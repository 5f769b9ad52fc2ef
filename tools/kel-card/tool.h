// What every command gets: the output, the chosen card, and whether Ctrl-C
// was pressed. Commands register themselves (see commands.h).
#ifndef KEL_CARD_TOOL_H
#define KEL_CARD_TOOL_H

#include "card_session.h"
#include "interrupt.h"
#include "output.h"

#include <memory>

namespace kelcard {

struct Tool {
    Output out;
    CardChoice choice;
    std::unique_ptr<CardSession> session;

    CardSession& card() { return *session; }
};

}  // namespace kelcard

#endif
