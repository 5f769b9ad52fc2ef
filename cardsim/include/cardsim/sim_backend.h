// The simulated card as a backend of the host kit. The card library loads
// libQuorCardSim.so and calls this when QUORUSB_BACKEND=sim; tests may call
// it directly and drive the card through the backend interface.
#ifndef CARDSIM_SIM_BACKEND_H
#define CARDSIM_SIM_BACKEND_H

#include "kit/backend.h"
#include "quorusb/export.h"

// The process-wide simulated backend ("sim"); never null, never freed.
extern "C" QUORUSB_API quor::kit::Backend* quorusb_cardsim_backend();

#endif
