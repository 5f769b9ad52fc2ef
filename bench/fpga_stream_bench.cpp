// A whole gen3 configuration run (21,465,258 bytes in 41,925 chunks, the
// done-pin polls and the post-configuration sequence) through the whole stack
// on the simulated card with the virtual clock.
//
// BM_ConfigureGen3: the host CPU time per run, as the library sends it.
// Target: at most 50 ms per run.
//
// BM_ConfigureGen3OnTheBus/N: the same run with N chunks kept in flight
// (1 = one at a time, as before queuing), on the card's bus model: a transfer
// sent while none is in flight costs a 125 us round trip, one queued behind
// others its 512 bytes at 40 MB/s. Counters:
//   stream_s  virtual seconds from the end of the 1 s settle pause to the end
//             of the last chunk (taken from one recorded run before the timed
//             ones);
//   run_s     virtual seconds of a whole run less the settle pause (the stream,
//             the done-pin polls and the post-configuration sequence);
//   bound_s   the stream's bytes at the bus bandwidth, the least any host can do.
// The CPU column is the host's time per run. Targets: queued stream_s at most
// 1.3 x bound_s (0.70 s), at least 7 x faster than one at a time, and CPU
// within 2 x of the one-at-a-time figure before queuing (1.5 ms).
//
// BM_InitHardwareDriverOnTheBus/N: PCIEKELInitHardwareDriver from power-up
// (the card's FPGA unconfigured, so the image is loaded) to link-up, with N
// chunks in flight; init_s is its virtual seconds (settle pause, display
// pauses and link training included).
#include "KelBios.h"
#include "QuorUsb.h"
#include "bios_log.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "kit/out_stream.h"
#include "module_state.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

constexpr uint32_t kGen3StreamBytes = 21465258;
constexpr uint8_t kStreamEndpoint = 0x08;
constexpr double kSettleSeconds = 1.0;
constexpr double kUsPerSecond = 1e6;

// Sets up the virtual clock and the simulated card for one benchmark and
// puts everything back afterwards.
class SimulatedBench {
public:
    explicit SimulatedBench(unsigned inFlight = 0)
    {
        quor::platform::setClock(&clock);
        quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
        quor::kit::setOutTransfersInFlight(inFlight);
        card().powerCycle();
        card().setRecording(false);
    }
    ~SimulatedBench()
    {
        quor::kit::setOutTransfersInFlight(0);
        quor::kit::setActiveBackend(nullptr);
        quor::platform::setClock(nullptr);
    }
    SimulatedBench(const SimulatedBench&) = delete;
    SimulatedBench& operator=(const SimulatedBench&) = delete;

    static cardsim::SimCard& card() { return cardsim::SimCard::instance(); }
    double seconds() { return static_cast<double>(clock.nowUs()) / kUsPerSecond; }

    quor::platform::VirtualClock clock;
};

void BM_ConfigureGen3(benchmark::State& state)
{
    SimulatedBench bench;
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
}
BENCHMARK(BM_ConfigureGen3)->Unit(benchmark::kMillisecond);

void BM_ConfigureGen3OnTheBus(benchmark::State& state)
{
    SimulatedBench bench(static_cast<unsigned>(state.range(0)));
    std::vector<uint8_t> stream(kGen3StreamBytes, 0x5A);
    CQuorUSBDevice device;
    if (!device.open(0)) {
        state.SkipWithError("simulated card not opened");
        return;
    }

    // One recorded run for the stream's own time.
    bench.card().setRecording(true);
    bench.card().clearTransfers();
    const uint64_t startUs = bench.clock.nowUs();
    if (device.progOneFpga(stream.data(), kGen3StreamBytes) != 0) {
        state.SkipWithError("configuration failed");
        return;
    }
    uint64_t lastChunkUs = 0;
    for (const cardsim::RecordedTransfer& t : bench.card().transfers())
        if (!t.control && t.endpoint == kStreamEndpoint) lastChunkUs = t.timeUs;
    const double streamSeconds = static_cast<double>(lastChunkUs - startUs) / kUsPerSecond - kSettleSeconds;
    bench.card().setRecording(false);
    bench.card().clearTransfers();

    double runSeconds = 0;
    for (auto _ : state) {
        const double before = bench.seconds();
        if (device.progOneFpga(stream.data(), kGen3StreamBytes) != 0) {
            state.SkipWithError("configuration failed");
            break;
        }
        runSeconds = bench.seconds() - before - kSettleSeconds;
    }
    state.counters["stream_s"] = streamSeconds;
    state.counters["run_s"] = runSeconds;
    state.counters["bound_s"] = kGen3StreamBytes / static_cast<double>(bench.card().settings().bulkBytesPerSecond);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGen3StreamBytes);
}
BENCHMARK(BM_ConfigureGen3OnTheBus)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Arg(static_cast<int64_t>(quor::kit::kOutTransfersInFlight))
    ->Unit(benchmark::kMillisecond);

void BM_InitHardwareDriverOnTheBus(benchmark::State& state)
{
    char folder[] = "/tmp/kel_init_bench_XXXXXX";
    char previousFolder[4096];
    if (!getcwd(previousFolder, sizeof previousFolder) || !mkdtemp(folder) || chdir(folder) != 0) {
        state.SkipWithError("no scratch folder");
        return;
    }
    {
        std::vector<char> image(kGen3StreamBytes, 0x5A);
        std::ofstream("gen3_ex_kel.rbf", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    std::FILE* log = std::fopen("kelbios.log", "w");
    std::FILE* previousLog = kelbios::setLogStream(log);

    {
        SimulatedBench bench(static_cast<unsigned>(state.range(0)));
        double initSeconds = 0;
        for (auto _ : state) {
            // From power-up every time: an unconfigured FPGA makes the BIOS
            // load the image.
            state.PauseTiming();
            bench.card().powerCycle();
            bench.card().setRecording(false);
            state.ResumeTiming();
            const double before = bench.seconds();
            uint32_t configured = 0, speed = 0;
            if (PCIEKELInitHardwareDriver(1000, &configured, &speed) != PCIEKEL_STATUS_SUCCESS) {
                state.SkipWithError("initialisation failed");
                break;
            }
            initSeconds = bench.seconds() - before;
            PCIEKELCloseHardwareDriver();
        }
        state.counters["init_s"] = initSeconds;
    }

    kelbios::setLogStream(previousLog);
    if (log) std::fclose(log);
    std::remove("gen3_ex_kel.rbf");
    std::remove("kelbios.log");
    if (chdir(previousFolder) == 0) rmdir(folder);
}
BENCHMARK(BM_InitHardwareDriverOnTheBus)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(quor::kit::kOutTransfersInFlight))
    ->Unit(benchmark::kMillisecond);

}  // namespace
