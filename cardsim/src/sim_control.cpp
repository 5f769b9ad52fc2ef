#include "cardsim/sim_control.h"

#include "cardsim/sim_card.h"

extern "C" CARDSIM_API int quorusb_cardsim_power_cycle(void)
{
    try {
        // Card 0 first: its settings say how many cards the bus shows, and
        // each of those starts afresh (cards beyond them are not listed).
        cardsim::SimCard& first = cardsim::SimCard::instance();
        first.powerCycle();
        for (unsigned i = 1; i < first.settings().cards; ++i) cardsim::SimCard::card(i).powerCycle();
        return 0;
    } catch (...) {
        return 1;
    }
}
