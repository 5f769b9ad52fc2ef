// The main job through the BIOS on the simulated card, on the virtual clock
// with the log written to a file.
//
// BM_RequestCompletionPair: request + completion pairs, one configuration
// exchange each (the request's register reads, the completion's writes, the
// send and its poll), trace and log lines included.
//   - host CPU per exchange (the time column). Target: at most 3 us.
//   - bus_us_per_exchange: the simulated card's bus time per exchange in
//     virtual microseconds (one 125 us microframe per transfer when every
//     transfer waits for the one before). Target: at most 1,000 us, with the
//     register commands and replies in flight together.
// BM_DemoEnumerationRequestPhase: the enumeration of scripts/demo.sh (the
// 82576 of the test data, 1,067 requests, served as kel-endpoint serves it):
//   - bus_s: the bus time of its request phase, from the first
//     PCIEKELReadConfigRequest to the completion of the last request, in
//     virtual seconds; bus_us_per_exchange as above over that phase. The
//     target per exchange applies here too (at most 1.07 s for the phase).
#include "KelBios.h"
#include "bios_log.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "config_space.h"
#include "emulated_function.h"
#include "kit/backend.h"
#include "link_status.h"
#include "platform/clock.h"
#include "register_model.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

constexpr int kPairs = 100000;
constexpr uint32_t kGen3StreamBytes = 21465258;

// A scratch working folder with a configuration stream the simulated FPGA
// accepts, the BIOS log in it (buffered as the library buffers its own log:
// 8 MiB of our own; the C library ignores a size given without a buffer),
// and the simulated card on a virtual clock. Everything is undone at the end.
class BiosOnSimulatedCard {
public:
    BiosOnSimulatedCard()
    {
        if (!mkdtemp(folder_) || getcwd(home_, sizeof home_) == nullptr || chdir(folder_) != 0) return;
        std::vector<char> image(kGen3StreamBytes, 0x5A);
        std::ofstream("gen3_ex_kel.rbf", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
        log_ = std::fopen("kelbios.log", "w");
        previousLog_ = kelbios::setLogStream(log_);
        std::setvbuf(log_, logBuffer_.data(), _IOFBF, logBuffer_.size());
        quor::platform::setClock(&clock_);
        quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
        ready_ = true;
    }
    ~BiosOnSimulatedCard()
    {
        if (!ready_) return;
        kelbios::setLogStream(previousLog_);
        std::fclose(log_);
        quor::kit::setActiveBackend(nullptr);
        quor::platform::setClock(nullptr);
        std::remove("gen3_ex_kel.rbf");
        std::remove("requests.txt");
        std::remove("kelbios.log");
        if (chdir(home_) == 0) rmdir(folder_);
    }
    bool ready() const { return ready_; }
    uint64_t nowUs() { return clock_.nowUs(); }

    // A fresh card whose system under test does `sut`, and the BIOS brought
    // up on it.
    bool bringUp(const std::string& sut, uint32_t& speed)
    {
        auto& card = cardsim::SimCard::instance();
        card.powerCycle();
        card.setRecording(false);
        card.settings().linkTrainingMs = 0;
        card.settings().sut = sut;
        uint32_t configured = 0;
        return PCIEKELInitHardwareDriver(10000, &configured, &speed) == PCIEKEL_STATUS_SUCCESS;
    }

private:
    char folder_[40] = "/tmp/kel_request_bench_XXXXXX";
    char home_[4096] = {};
    std::vector<char> logBuffer_ = std::vector<char>(8u << 20);
    std::FILE* log_ = nullptr;
    std::FILE* previousLog_ = nullptr;
    quor::platform::VirtualClock clock_;
    bool ready_ = false;
};

void BM_RequestCompletionPair(benchmark::State& state)
{
    BiosOnSimulatedCard bios;
    if (!bios.ready()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    {
        // A script of configuration reads for the system under test.
        std::ofstream script("requests.txt");
        for (int i = 0; i < kPairs + 10; ++i)
            script << "04000001 0000" << std::setw(4) << std::setfill('0') << std::hex << (((i & 0xFF) << 8) | 0x0F)
                   << " 01000010 00000000\n";
    }
    uint32_t speed = 0;
    if (!bios.bringUp("script:requests.txt", speed)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    uint32_t words[4], length = 0;
    const uint64_t startUs = bios.nowUs();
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
    state.counters["bus_us_per_exchange"] =
        static_cast<double>(bios.nowUs() - startUs) / static_cast<double>(state.iterations());
    PCIEKELCloseHardwareDriver();
}
BENCHMARK(BM_RequestCompletionPair)->Iterations(kPairs)->Unit(benchmark::kMicrosecond);

// kel-endpoint's values as scripts/demo.sh runs it: --timeout (its default)
// for each completion, --idle 1000 in 40 ms slices for the wait for a request.
constexpr uint32_t kCompletionTimeoutMs = 10000;
constexpr uint32_t kIdleMs = 1000;
constexpr uint32_t kWaitSliceMs = 40;
constexpr unsigned kDemoRequests = 1067;

void BM_DemoEnumerationRequestPhase(benchmark::State& state)
{
    kelendpoint::LoadedSpace dump;
    std::string error;
    if (!kelendpoint::loadSpaceFile(std::string(PCI_CONFIG_DIR) + "/02-nic-intel-82576.dump", dump, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    BiosOnSimulatedCard bios;
    if (!bios.ready()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    uint64_t busUs = 0, exchanges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t speed = 0, trainedSpeed = 0, trainedWidth = 0;
        kelendpoint::LoadedSpace space = dump;
        const bool up = bios.bringUp("enumerate", speed) &&
                        PCIEKELGetTrainedLink(&trainedSpeed, &trainedWidth) == PCIEKEL_STATUS_SUCCESS;
        kelendpoint::presentTrainedLink(space.bytes, trainedSpeed, trainedWidth);
        kelendpoint::EmulatedFunction function{kelendpoint::RegisterModel(space.bytes)};
        state.ResumeTiming();
        if (!up) {
            state.SkipWithError("initialisation failed");
            break;
        }

        const uint64_t startUs = bios.nowUs();
        uint64_t endUs = startUs;
        unsigned served = 0;
        for (;;) {
            uint32_t words[4] = {}, length = 0;
            _PCIEKEL_STATUS_t read = PCIEKEL_STATUS_TIMEOUT;
            for (uint32_t waited = 0; waited < kIdleMs && read == PCIEKEL_STATUS_TIMEOUT; waited += kWaitSliceMs)
                read = PCIEKELReadConfigRequest(0, kWaitSliceMs, &length, words, &speed, &speed);
            if (read != PCIEKEL_STATUS_SUCCESS) break;
            const kelendpoint::tlp::Completion completion = function.answer(words, length);
            if (PCIEKELWriteConfigCompletion(completion.words.data(), completion.byteLength, kCompletionTimeoutMs) !=
                PCIEKEL_STATUS_SUCCESS)
                break;
            endUs = bios.nowUs();
            ++served;
        }
        PCIEKELCloseHardwareDriver();
        if (served != kDemoRequests) {
            state.SkipWithError("the enumeration did not take its 1,067 requests");
            break;
        }
        busUs += endUs - startUs;
        exchanges += served;
    }
    if (state.iterations() == 0 || exchanges == 0) return;
    state.counters["bus_s"] = static_cast<double>(busUs) / 1e6 / static_cast<double>(state.iterations());
    state.counters["bus_us_per_exchange"] = static_cast<double>(busUs) / static_cast<double>(exchanges);
}
BENCHMARK(BM_DemoEnumerationRequestPhase)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
