/* The simulated card's controls for programs that are not C++ (the Python
 * package's pytest plugin reaches them with ctypes). Plain C. */
#ifndef CARDSIM_SIM_CONTROL_H
#define CARDSIM_SIM_CONTROL_H

#include "cardsim/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SimCard::powerCycle(): settings read afresh from the environment, all card
 * state cleared, a new system under test. Returns 0, or 1 when it failed. */
CARDSIM_API int quorusb_cardsim_power_cycle(void);

#ifdef __cplusplus
}
#endif

#endif
