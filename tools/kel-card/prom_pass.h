// The PROM operations as the tool runs them: a note first (an erase can take
// two minutes), the erase shown ticking on a terminal and then the write
// moving, and what a Ctrl-C leaves named in the "interrupted" message. An
// interrupted erase goes on in the card: the tool cannot stop it.
#ifndef KEL_CARD_PROM_PASS_H
#define KEL_CARD_PROM_PASS_H

#include "tool.h"

#include <cstdint>

namespace kelcard {

// eraseProm's result; throws the "interrupted" error after Ctrl-C.
int32_t erasePromShown(Tool& tool, uint8_t prom);
// progProm's result (erase, then `length` bytes); throws the "interrupted"
// error after Ctrl-C.
int32_t writePromShown(Tool& tool, const uint8_t* data, uint32_t length, uint8_t prom);

}  // namespace kelcard

#endif
