// A gen2 type-3 image (5,982,208 payload bytes) into two PROMs, through the
// whole stack on the simulated card with the virtual clock: two erases with
// their status polls, 11,684 chunks of 512 bytes straight from the image, two
// end requests. The host CPU time per run; target at most 20 ms.
#include "QuorUsb.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <vector>


namespace {

constexpr uint32_t kHeaderBytes = 64;
constexpr uint32_t kType3PayloadBytes = 5982208;
constexpr uint32_t kPromPieceBytes = 0x400000;

class Gen2Device : public CQuorUSBDevice {
public:
    using CQuorUSBDevice::progGen2Fpga;
};

std::vector<uint8_t> type3Image()
{
    std::vector<uint8_t> image(kHeaderBytes + kType3PayloadBytes, 0x5A);
    const uint8_t header[] = {0x12, 0x34, 0x55, 0xAA, 0, 0, 0, kHeaderBytes, 0, 0, 0, 0, 3, 7, 1, 0, 3, 0, 0, 0, 2};
    std::copy(std::begin(header), std::end(header), image.begin());
    return image;
}

void BM_ProgramGen2TwoProms(benchmark::State& state)
{
    quor::platform::VirtualClock clock;
    quor::platform::setClock(&clock);
    quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
    cardsim::SimCard& card = cardsim::SimCard::instance();
    card.powerCycle();
    card.setRecording(false);
    const std::vector<uint8_t> image = type3Image();
    {
        Gen2Device device;
        if (!device.open(0)) {
            state.SkipWithError("simulated card not opened");
        } else {
            for (auto _ : state) device.progGen2Fpga(image.data(), static_cast<uint32_t>(image.size()));
            const cardsim::PromState second = card.prom(4);
            if (!second.ended || second.data.size() != kType3PayloadBytes - kPromPieceBytes)
                state.SkipWithError("PROM 4 not programmed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kType3PayloadBytes);
    quor::kit::setActiveBackend(nullptr);
    quor::platform::setClock(nullptr);
}
BENCHMARK(BM_ProgramGen2TwoProms)->Unit(benchmark::kMillisecond);

}  // namespace
