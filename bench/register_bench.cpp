// One-word register reads and writes through the whole stack (device class,
// kit, simulated card) with capture off: the host cost the library adds to
// each bus exchange. Target: at least 1,000,000 operations per second.
#include "QuorUsb.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>


namespace {

// The constructor installs the virtual clock and the simulated backend before it opens the device,
// and the destructor undoes this in reverse. Both are process-wide settings, so only one instance
// may be alive at a time.
struct SimulatedCard {
    SimulatedCard()
    {
        quor::platform::setClock(&clock);
        quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
        cardsim::SimCard::instance().powerCycle();
        cardsim::SimCard::instance().setRecording(false);
        // The result is not kept here; each benchmark checks isOpen() before its timed loop
        // instead.
        device.open(0);
    }
    ~SimulatedCard()
    {
        // Closed explicitly because the device member is destroyed only after this body, when the
        // backend and clock have already been reset.
        device.close();
        quor::kit::setActiveBackend(nullptr);
        quor::platform::setClock(nullptr);
    }
    quor::platform::VirtualClock clock;
    CQuorUSBDevice device;
};

void BM_ReadFpgaOneWord(benchmark::State& state)
{
    SimulatedCard sim;
    if (!sim.device.isOpen()) {
        state.SkipWithError("simulated card not opened");
        return;
    }
    uint32_t value = 0;
    for (auto _ : state) {
        if (sim.device.readFpga(&value, 1, 0x10, 0) != 0) {
            state.SkipWithError("readFpga failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    // One word per iteration, so items per second is the operation rate the target refers to.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFpgaOneWord);

void BM_WriteFpgaOneWord(benchmark::State& state)
{
    SimulatedCard sim;
    if (!sim.device.isOpen()) {
        state.SkipWithError("simulated card not opened");
        return;
    }
    uint32_t value = 0;
    for (auto _ : state) {
        // Successive writes carry different words: 1, 2, 3 and so on.
        ++value;
        if (sim.device.writeFpga(&value, 1, 0x10, 0) != 0) {
            state.SkipWithError("writeFpga failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFpgaOneWord);

}  // namespace

