// The clock the simulated card keeps time by: the one its loader handed over
// through quorusb_cardsim_backend(), so that the card and the program that
// drives it agree on the time (one clock per process, also where shared
// libraries cannot share a name, as on Windows).
#ifndef CARDSIM_SIM_CLOCK_H
#define CARDSIM_SIM_CLOCK_H

#include "platform/clock.h"

namespace cardsim {

// The handed clock; before any hand-over, the environment's choice
// (QUORUSB_CLOCK), as the card library would make it.
quor::platform::Clock& clock();

// Null leaves the current source in place.
void useClockSource(quor::platform::ClockSource source);

}  // namespace cardsim

#endif
