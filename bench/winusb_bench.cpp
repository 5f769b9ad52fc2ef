// The main job through the BIOS on the simulated card reached through the
// WinUSB backend, on the model of Windows the WinUSB tests use, on the
// virtual clock (Windows build; run under wine:
// wine build/windows/build/bin/winusb_bench.exe [pairs]).
//
// WinUsbRequestCompletionPair: request + completion pairs, one configuration
// exchange each, as BM_RequestCompletionPair (request_bench.cpp) runs them on
// the simulated card's own backend.
//   - bus_us_per_exchange: the bus time per exchange in virtual
//     microseconds. Target: at most 1,000 us, the register commands and
//     their replies in flight together; the simulated card's own backend
//     gives 751 us for the same exchange.
//   - host_us_per_exchange: wall time per exchange; under wine it measures
//     wine and the model's threads more than the backend.
// Google Benchmark is not built for Windows here: the program prints its
// figures in a line of its own.
#include "KelBios.h"
#include "bios_log.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "kit/winusb/winusb_backend.h"
#include "platform/clock.h"
#include "winusb_double.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int kDefaultPairs = 500;
constexpr uint32_t kGen3StreamBytes = 21465258;

// A scratch working folder with a configuration stream the simulated FPGA
// accepts and the BIOS log in it, the simulated card on a virtual clock
// behind the model of Windows, and the WinUSB backend on that model.
class BiosThroughWinUsb {
public:
    explicit BiosThroughWinUsb(int pairs)
    {
        std::error_code error;
        home_ = std::filesystem::current_path(error);
        folder_ = std::filesystem::temp_directory_path(error) / "kel_winusb_bench";
        std::filesystem::remove_all(folder_, error);
        if (!std::filesystem::create_directories(folder_, error)) return;
        std::filesystem::current_path(folder_, error);
        if (error) return;
        std::vector<char> image(kGen3StreamBytes, 0x5A);
        std::ofstream("gen3_ex_kel.rbf", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
        {
            // A script of configuration reads for the system under test.
            std::ofstream script("requests.txt");
            for (int i = 0; i < pairs + 10; ++i)
                script << "04000001 0000" << std::setw(4) << std::setfill('0') << std::hex
                       << (((i & 0xFF) << 8) | 0x0F) << " 01000010 00000000\n";
        }
        log_ = std::fopen("kelbios.log", "w");
        previousLog_ = kelbios::setLogStream(log_);
        std::setvbuf(log_, logBuffer_.data(), _IOFBF, logBuffer_.size());
        quor::platform::setClock(&clock_);
        quorusb_cardsim_backend(&quor::platform::clock);
        backend_ = quor::kit::makeWinUsbBackend(windows_.api());
        quor::kit::setActiveBackend(backend_.get());
        quor::kit::setActiveWinUsbApi(&windows_.api());
        ready_ = true;
    }
    ~BiosThroughWinUsb()
    {
        if (!ready_) return;
        quor::kit::setActiveWinUsbApi(nullptr);
        quor::kit::setActiveBackend(nullptr);
        backend_.reset();
        kelbios::setLogStream(previousLog_);
        std::fclose(log_);
        quor::platform::setClock(nullptr);
        std::error_code error;
        std::filesystem::current_path(home_, error);
        std::filesystem::remove_all(folder_, error);
    }
    bool ready() const { return ready_; }
    uint64_t nowUs() { return clock_.nowUs(); }

    bool bringUp(uint32_t& speed)
    {
        auto& card = cardsim::SimCard::instance();
        card.powerCycle();
        card.setRecording(false);
        card.settings().linkTrainingMs = 0;
        card.settings().sut = "script:requests.txt";
        uint32_t configured = 0;
        return PCIEKELInitHardwareDriver(10000, &configured, &speed) == PCIEKEL_STATUS_SUCCESS;
    }

private:
    std::filesystem::path home_, folder_;
    std::vector<char> logBuffer_ = std::vector<char>(8u << 20);
    std::FILE* log_ = nullptr;
    std::FILE* previousLog_ = nullptr;
    quor::platform::VirtualClock clock_;
    quortest::WinUsbDouble windows_;
    std::unique_ptr<quor::kit::Backend> backend_;
    bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::atoi(argv[1]) : kDefaultPairs;
    if (pairs <= 0) {
        std::fprintf(stderr, "usage: winusb_bench [pairs]\n");
        return 2;
    }
    BiosThroughWinUsb bios(pairs);
    uint32_t speed = 0;
    if (!bios.ready() || !bios.bringUp(speed)) {
        std::fprintf(stderr, "winusb_bench: the BIOS did not come up on the simulated card\n");
        return 1;
    }
    uint32_t words[4], length = 0;
    const uint64_t startUs = bios.nowUs();
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; ++i) {
        if (PCIEKELReadConfigRequest(0, 1000, &length, words, &speed, &speed) != PCIEKEL_STATUS_SUCCESS) {
            std::fprintf(stderr, "winusb_bench: no request at exchange %d\n", i);
            return 1;
        }
        const uint32_t completion[4] = {0x4a000001, 0x01000004, words[1] & 0xFF00, 0x44332211};
        if (PCIEKELWriteConfigCompletion(completion, 16, 1000) != PCIEKEL_STATUS_SUCCESS) {
            std::fprintf(stderr, "winusb_bench: completion %d not sent\n", i);
            return 1;
        }
    }
    const double busUs = static_cast<double>(bios.nowUs() - startUs) / pairs;
    const double wallUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart).count() / pairs;
    PCIEKELCloseHardwareDriver();
    std::printf("WinUsbRequestCompletionPair  exchanges=%d  bus_us_per_exchange=%.1f  host_us_per_exchange=%.1f\n",
                pairs, busUs, wallUs);
    return 0;
}
