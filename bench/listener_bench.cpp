// The interrupt listener with the card unplugged, on the real clock: every
// read fails at once, and the listener must retry at a pace rather than in a
// loop that takes a whole core. Targets: core_share (CPU time of the process
// over wall time while the card is gone) under 0.05; stop_ms (how long
// InterruptStop takes then) under 100.
#include "QuorUsb.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "cardsim/sim_backend.h"

namespace {

constexpr uint32_t kGoneWindowMs = 500;

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_ListenerWithTheCardGone(benchmark::State& state)
{
    quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
    cardsim::SimCard& card = cardsim::SimCard::instance();
    card.powerCycle();
    card.setRecording(false);
    double coreShare = 0;
    double stopMs = 0;
    for (auto _ : state) {
        CQuorUSBDevice device;
        if (!device.open(0) || device.InterruptStart() != 0) {
            state.SkipWithError("listener not started");
            break;
        }
        card.unplug();
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        quor::platform::sleepMs(kGoneWindowMs);
        const double cpu = processCpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        coreShare = cpu / wall;

        const auto stopStart = std::chrono::steady_clock::now();
        device.InterruptStop();
        stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopStart).count();
        card.powerCycle();
    }
    state.counters["core_share"] = coreShare;
    state.counters["stop_ms"] = stopMs;
    quor::kit::setActiveBackend(nullptr);
}
BENCHMARK(BM_ListenerWithTheCardGone)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
