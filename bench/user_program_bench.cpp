// The simulated card as a user's program meets it: the installed card
// library (libQuorUsb.so), which loads libQuorCardSim.so because
// QUORUSB_BACKEND=sim, on the virtual clock chosen by QUORUSB_CLOCK=virtual.
// Nothing of the card's test interface is touched, so the card runs as it
// does under the demo or a user's CI: with its own defaults (no recording).
//
// BM_UserReadFpgaOneWord, BM_UserWriteFpgaOneWord: one-word register reads
// and writes. Target: at least 8,000,000 of each per second
// (items_per_second).
// BM_UserConfigureGen3: a whole gen3 configuration run (21,465,258 bytes, the
// done-pin polls and the post-configuration sequence). Target: at most 3 ms
// of host CPU per run (the process's CPU time, every thread counted).
//
// Run: build/test/bin/user_program_bench (the environment is set here when
// the caller has not set it).
#include "QuorUsb.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kGen3StreamBytes = 21465258;
constexpr uint32_t kRegister = 0x10;

bool openTheSimulatedCard(CQuorUSBDevice& device, benchmark::State& state)
{
    if (device.open(0)) return true;
    state.SkipWithError("the simulated card was not found: is libQuorCardSim.so beside libQuorUsb.so?");
    return false;
}

void BM_UserReadFpgaOneWord(benchmark::State& state)
{
    CQuorUSBDevice device;
    if (!openTheSimulatedCard(device, state)) return;
    uint32_t value = 0;
    for (auto _ : state) {
        if (device.readFpga(&value, 1, kRegister, 0) != 0) {
            state.SkipWithError("readFpga failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    device.close();
}
BENCHMARK(BM_UserReadFpgaOneWord)->MeasureProcessCPUTime();

void BM_UserWriteFpgaOneWord(benchmark::State& state)
{
    CQuorUSBDevice device;
    if (!openTheSimulatedCard(device, state)) return;
    uint32_t value = 0;
    for (auto _ : state) {
        ++value;
        if (device.writeFpga(&value, 1, kRegister, 0) != 0) {
            state.SkipWithError("writeFpga failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    device.close();
}
BENCHMARK(BM_UserWriteFpgaOneWord)->MeasureProcessCPUTime();

void BM_UserConfigureGen3(benchmark::State& state)
{
    CQuorUSBDevice device;
    if (!openTheSimulatedCard(device, state)) return;
    std::vector<uint8_t> stream(kGen3StreamBytes, 0x5A);
    for (auto _ : state) {
        if (device.progOneFpga(stream.data(), kGen3StreamBytes) != 0) {
            state.SkipWithError("progOneFpga failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGen3StreamBytes);
    device.close();
}
BENCHMARK(BM_UserConfigureGen3)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // As a user would start it; a caller's own choice wins.
    setenv("QUORUSB_BACKEND", "sim", 0);
    setenv("QUORUSB_CLOCK", "virtual", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
