// Request + completion pairs through the BIOS on the simulated card with the
// virtual clock and the log written to a file: the host cost of one pair,
// trace and log lines included. Target: at most 10 us per pair.
#include "KelBios.h"
#include "bios_log.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

constexpr int kPairs = 100000;

void BM_RequestCompletionPair(benchmark::State& state)
{
    char folder[] = "/tmp/kel_request_bench_XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) {
        state.SkipWithError("no scratch folder");
        return;
    }
    {
        // A configuration stream the simulated FPGA accepts, and a script of
        // configuration reads for the system under test.
        std::vector<char> image(21465258, 0x5A);
        std::ofstream("gen3_ex_kel.rbf", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
        std::ofstream script("requests.txt");
        for (int i = 0; i < kPairs + 10; ++i)
            script << "04000001 0000" << std::setw(4) << std::setfill('0') << std::hex << (((i & 0xFF) << 8) | 0x0F)
                   << " 01000010 00000000\n";
    }
    std::FILE* log = std::fopen("kelbios.log", "w");
    std::FILE* previous = kelbios::setLogStream(log);
    // Buffered as the library buffers its own log: 8 MiB of our own (the C
    // library ignores a size given without a buffer).
    std::vector<char> logBuffer(8u << 20);
    std::setvbuf(log, logBuffer.data(), _IOFBF, logBuffer.size());

    quor::platform::VirtualClock clock;
    quor::platform::setClock(&clock);
    quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
    auto& card = cardsim::SimCard::instance();
    card.powerCycle();
    card.setRecording(false);
    card.settings().linkTrainingMs = 0;
    card.settings().sut = "script:requests.txt";

    uint32_t configured = 0, speed = 0;
    if (PCIEKELInitHardwareDriver(1000, &configured, &speed) != PCIEKEL_STATUS_SUCCESS) {
        state.SkipWithError("initialisation failed");
    } else {
        uint32_t words[4], length = 0;
        for (auto _ : state) {
            if (PCIEKELReadConfigRequest(0, 1000, &length, words, &speed, &speed) != PCIEKEL_STATUS_SUCCESS) {
                state.SkipWithError("no request");
                break;
            }
            const uint32_t completion[4] = {0x4a000001, 0x01000004, words[1] & 0xFF00, 0x44332211};
            if (PCIEKELWriteConfigCompletion(completion, 16, 1000) != PCIEKEL_STATUS_SUCCESS) {
                state.SkipWithError("completion not sent");
                break;
            }
        }
        PCIEKELCloseHardwareDriver();
    }
    kelbios::setLogStream(previous);
    std::fclose(log);
    quor::kit::setActiveBackend(nullptr);
    quor::platform::setClock(nullptr);
    std::remove("gen3_ex_kel.rbf");
    std::remove("requests.txt");
    std::remove("kelbios.log");
    rmdir(folder);
}
BENCHMARK(BM_RequestCompletionPair)->Iterations(kPairs)->Unit(benchmark::kMicrosecond);

}  // namespace
