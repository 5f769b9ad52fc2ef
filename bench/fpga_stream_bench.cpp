// A whole gen3 configuration run (21,465,258 bytes in 41,925 chunks, the
// done-pin polls and the post-configuration sequence) through the whole stack
// on the simulated card with the virtual clock: the host CPU time per run.
// Target: at most 50 ms per run.
#include "QuorUsb.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <vector>

extern "C" quor::kit::Backend* quorusb_cardsim_backend();

namespace {

constexpr uint32_t kGen3StreamBytes = 21465258;

void BM_ConfigureGen3(benchmark::State& state)
{
    quor::platform::VirtualClock clock;
    quor::platform::setClock(&clock);
    quor::kit::setActiveBackend(quorusb_cardsim_backend());
    cardsim::SimCard::instance().powerCycle();
    cardsim::SimCard::instance().setRecording(false);
    std::vector<uint8_t> stream(kGen3StreamBytes, 0x5A);
    {
        CQuorUSBDevice device;
        if (!device.open(0)) {
            state.SkipWithError("simulated card not opened");
        } else {
            for (auto _ : state) {
                if (device.progOneFpga(stream.data(), kGen3StreamBytes) != 0) {
                    state.SkipWithError("configuration failed");
                    break;
                }
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGen3StreamBytes);
    quor::kit::setActiveBackend(nullptr);
    quor::platform::setClock(nullptr);
}
BENCHMARK(BM_ConfigureGen3)->Unit(benchmark::kMillisecond);

}  // namespace
