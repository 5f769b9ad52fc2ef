// The simulated card as a backend of the host kit. The card library loads
// the simulated card's library and calls this when QUORUSB_BACKEND=sim; tests
// may call it directly and drive the card through the backend interface.
#ifndef CARDSIM_SIM_BACKEND_H
#define CARDSIM_SIM_BACKEND_H

#include "cardsim/export.h"
#include "kit/backend.h"
#include "platform/clock.h"

// The process-wide simulated backend ("sim"); never null, never freed.
// `clock` is how the card reads the caller's clock (the card library passes
// &quor::platform::clock, a test program with the library built in passes
// its own); the card keeps time by it from then on. Null keeps the clock it
// was handed before.
extern "C" CARDSIM_API quor::kit::Backend* quorusb_cardsim_backend(quor::platform::ClockSource clock);

#endif
