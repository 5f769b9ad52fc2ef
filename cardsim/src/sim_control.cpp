#include "cardsim/sim_control.h"

#include "cardsim/sim_card.h"

extern "C" CARDSIM_API int quorusb_cardsim_power_cycle(void)
{
    try {
        cardsim::SimCard::instance().powerCycle();
        return 0;
    } catch (...) {
        return 1;
    }
}
