// One-word FPGA register reads and writes over the real libusb code, against
// the simulated card on umockdev's emulated /dev/bus/usb: once through the
// card library (CQuorUSBDevice on the libusb backend), once as a bare libusb
// program doing the same transfers with libusb_bulk_transfer(). Run it under
// umockdev-wrapper:
//
//     umockdev-wrapper build/bin/usbfs_bench
//
// Reading the numbers: the emulated bus is slow (each URB goes over a
// socket to umockdev's worker thread and on to an endpoint thread of the
// fixture), so the absolute times say nothing about hardware. What counts is
// the ratio of the two real times per operation, library / bare, for the
// same operation on the same kind of card: 1.00 means the library adds
// nothing measurable over what libusb itself costs; the target is at most
// 1.10. The program prints that ratio per operation after the table
// ("library/bare" lines, on the error stream beside the benchmark context,
// so that --benchmark_format=json output stays clean), from the median of
// each benchmark's repetitions.
//
// Steadiness: every exchange is a chain of hand-offs between threads. Spread
// over several (virtual) CPUs, each hand-off may have to wake an idle CPU,
// and runs then differ by up to 2x, which drowns any difference between the
// two sides. The program therefore pins itself to one CPU before any thread
// starts (the context shows which; a narrower taskset is kept), and unless
// told otherwise on the command line runs many short repetitions (15 of 200
// operations) in random interleaving, showing their aggregates only: drift
// of the machine then falls on both sides alike and the median passes over
// repetitions that another process disturbed. Expect the ratio to move by a
// few percent from one run of the program to the next.
//
// Each benchmark run brings up a testbed of its own and its own libusb
// context outside the timed loop, and ends the context before the testbed
// goes: a context must never be alive while a testbed is made or torn down.
#include "usbfs_testbed.h"

#include "QuorUsb.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "kit/libusb_backend.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"
#include "register_command.h"

#include <benchmark/benchmark.h>
#include <libusb.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace regcmd = quor::regcmd;

// The IDs the library looks for under the primary GUID by default.
constexpr quor::kit::UsbId kCardId = quor::kit::kDefaultPrimaryId;
constexpr int kCardInterface = 0;
constexpr uint32_t kRegister = 0x10;
// The library's endpoints wait this long by default; the bare program uses
// the same, so that both arm libusb's timer alike.
constexpr unsigned int kTransferTimeoutMs = UsbEndpoint::kDefaultTimeOutMs;

// A fraction of a second per repetition: many short ones give a steadier
// median than a few long ones, which a busy neighbour spoils whole.
constexpr benchmark::IterationCount kIterations = 200;
// The first exchanges start the fixture's endpoint threads: not timed.
constexpr int kWarmUpOperations = 20;

// The simulated card plugged into a fresh emulated bus, for one benchmark
// run. Nothing of libusb may be alive while this is made or destroyed.
class CardOnEmulatedBus {
public:
    CardOnEmulatedBus() : bed_(std::make_unique<quor::usbfs::UsbfsTestbed>())
    {
        if (!bed_->mocked()) return;
        cardsim::SimCard& card = cardsim::SimCard::instance();
        card.powerCycle();
        card.setRecording(false);
        quor::kit::OpenError error = quor::kit::OpenError::None;
        std::unique_ptr<quor::kit::DeviceConnection> model =
            quorusb_cardsim_backend()->open(quor::kit::kPrimaryInterfaceGuid, 0, error);
        if (!model) return;
        bed_->plug(std::move(model));
        plugged_ = true;
    }

    // Why the card is not usable, or null.
    const char* problem() const
    {
        if (!bed_->mocked()) return "needs umockdev's preload library: run under umockdev-wrapper";
        if (!plugged_) return "the simulated card did not open";
        return nullptr;
    }

private:
    std::unique_ptr<quor::usbfs::UsbfsTestbed> bed_;
    bool plugged_ = false;
};

// The card opened through the card library on a libusb backend of its own.
class LibraryCard {
public:
    LibraryCard() : backend_(quor::kit::makeLibusbBackend())
    {
        quor::kit::setActiveBackend(backend_.get());
        device.open(0);
    }
    ~LibraryCard()
    {
        device.close();
        quor::kit::setActiveBackend(nullptr);
    }
    LibraryCard(const LibraryCard&) = delete;
    LibraryCard& operator=(const LibraryCard&) = delete;

private:
    std::unique_ptr<quor::kit::Backend> backend_;  // outlives `device`

public:
    CQuorUSBDevice device;
};

// The card opened with libusb alone, as a program without the library would.
class BareCard {
public:
    BareCard()
    {
        if (libusb_init(&ctx_) != LIBUSB_SUCCESS) {
            ctx_ = nullptr;
            return;
        }
        handle = libusb_open_device_with_vid_pid(ctx_, kCardId.vendor, kCardId.product);
        if (!handle) return;
        claimed_ = libusb_claim_interface(handle, kCardInterface) == LIBUSB_SUCCESS;
    }
    ~BareCard()
    {
        if (claimed_) libusb_release_interface(handle, kCardInterface);
        if (handle) libusb_close(handle);
        if (ctx_) libusb_exit(ctx_);
    }
    BareCard(const BareCard&) = delete;
    BareCard& operator=(const BareCard&) = delete;

    bool isOpen() const { return claimed_; }

    // One bulk transfer that must move exactly `length` bytes.
    bool bulk(uint8_t endpoint, void* data, int length)
    {
        int moved = 0;
        return libusb_bulk_transfer(handle, endpoint, static_cast<unsigned char*>(data), length, &moved,
                                    kTransferTimeoutMs) == LIBUSB_SUCCESS &&
               moved == length;
    }

    bool readRegister(const uint32_t (&command)[regcmd::kReadCommandWords], uint32_t& reply)
    {
        return bulk(regcmd::kCommandEndpoint, const_cast<uint32_t*>(command), sizeof command) &&
               bulk(regcmd::kReplyEndpoint, &reply, regcmd::kReplyBytes);
    }

    libusb_device_handle* handle = nullptr;

private:
    libusb_context* ctx_ = nullptr;
    bool claimed_ = false;
};

// ---------------------------------------------------------------------------
// Bare libusb first, so that its line stands above the library's.

void BM_ReadFpga_BareLibusb(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (const char* problem = bus.problem()) {
        state.SkipWithError(problem);
        return;
    }
    BareCard card;  // ends before `bus`
    if (!card.isOpen()) {
        state.SkipWithError("libusb did not open the card");
        return;
    }
    uint32_t command[regcmd::kReadCommandWords];
    regcmd::packRead(command, false, kRegister);
    uint32_t reply = 0;
    for (int i = 0; i < kWarmUpOperations; ++i) {
        if (!card.readRegister(command, reply)) {
            state.SkipWithError("register read failed before timing");
            return;
        }
    }

    for (auto _ : state) {
        if (!card.readRegister(command, reply)) {
            state.SkipWithError("register read failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFpga_BareLibusb)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadFpga_Library(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (const char* problem = bus.problem()) {
        state.SkipWithError(problem);
        return;
    }
    LibraryCard card;  // ends before `bus`
    if (!card.device.isOpen()) {
        state.SkipWithError("the library did not open the card");
        return;
    }
    uint32_t value = 0;
    for (int i = 0; i < kWarmUpOperations; ++i) {
        if (card.device.readFpga(&value, 1, kRegister, 0) != QUOR_OK) {
            state.SkipWithError("readFpga failed before timing");
            return;
        }
    }

    for (auto _ : state) {
        if (card.device.readFpga(&value, 1, kRegister, 0) != QUOR_OK) {
            state.SkipWithError("readFpga failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFpga_Library)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFpga_BareLibusb(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (const char* problem = bus.problem()) {
        state.SkipWithError(problem);
        return;
    }
    BareCard card;  // ends before `bus`
    if (!card.isOpen()) {
        state.SkipWithError("libusb did not open the card");
        return;
    }
    uint32_t value = 0;
    uint32_t command[regcmd::kWriteCommandWords];
    for (int i = 0; i < kWarmUpOperations; ++i) {
        regcmd::packWrite(command, false, kRegister, ++value);
        if (!card.bulk(regcmd::kCommandEndpoint, command, sizeof command)) {
            state.SkipWithError("register write failed before timing");
            return;
        }
    }

    for (auto _ : state) {
        regcmd::packWrite(command, false, kRegister, ++value);
        if (!card.bulk(regcmd::kCommandEndpoint, command, sizeof command)) {
            state.SkipWithError("register write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());

    // The writes reached the card's register, not just the bus.
    uint32_t readCommand[regcmd::kReadCommandWords];
    regcmd::packRead(readCommand, false, kRegister);
    uint32_t reply = 0;
    if (!state.error_occurred() &&
        (!card.readRegister(readCommand, reply) || swapBigEndianWords(1, &reply) != value))
        state.SkipWithError("the card did not keep the last value written");
}
BENCHMARK(BM_WriteFpga_BareLibusb)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFpga_Library(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (const char* problem = bus.problem()) {
        state.SkipWithError(problem);
        return;
    }
    LibraryCard card;  // ends before `bus`
    if (!card.device.isOpen()) {
        state.SkipWithError("the library did not open the card");
        return;
    }
    uint32_t value = 0;
    for (int i = 0; i < kWarmUpOperations; ++i) {
        ++value;
        if (card.device.writeFpga(&value, 1, kRegister, 0) != QUOR_OK) {
            state.SkipWithError("writeFpga failed before timing");
            return;
        }
    }

    for (auto _ : state) {
        ++value;
        if (card.device.writeFpga(&value, 1, kRegister, 0) != QUOR_OK) {
            state.SkipWithError("writeFpga failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());

    uint32_t readBack = 0;
    if (!state.error_occurred() && (card.device.readFpga(&readBack, 1, kRegister, 0) != QUOR_OK || readBack != value))
        state.SkipWithError("the card did not keep the last value written");
}
BENCHMARK(BM_WriteFpga_Library)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The ratio library / bare per operation, from the runs as reported.

// Passes everything on to the display reporter --benchmark_format chose and
// keeps the real time per operation of each benchmark for the summary.
class RatioReporter final : public benchmark::BenchmarkReporter {
public:
    explicit RatioReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            Times& times = times_[run.run_name.function_name];
            // With --benchmark_display_aggregates_only the repetitions
            // themselves never come here, their median does.
            if (run.run_type == Run::RT_Iteration && run.iterations != 0)
                times.runs.push_back(microseconds(run));
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times.median = microseconds(run);
        }
        display_->ReportRuns(runs);
    }

    void Finalize() override { display_->Finalize(); }

    void printRatios(std::FILE* out) const
    {
        for (const char* operation : {"ReadFpga", "WriteFpga"}) {
            const double library = median(std::string("BM_") + operation + "_Library");
            const double bare = median(std::string("BM_") + operation + "_BareLibusb");
            if (library <= 0 || bare <= 0) continue;
            std::fprintf(out, "library/bare %-9s %8.1f us / %8.1f us = %.3f (target <= 1.10)\n", operation,
                         library, bare, library / bare);
        }
    }

private:
    struct Times {
        std::vector<double> runs;  // per operation, us
        double median = 0;         // as computed by the framework, if it was
    };

    static double microseconds(const Run& run)
    {
        const double t = run.GetAdjustedRealTime();
        switch (run.time_unit) {
        case benchmark::kNanosecond: return t / 1e3;
        case benchmark::kMicrosecond: return t;
        case benchmark::kMillisecond: return t * 1e3;
        case benchmark::kSecond: return t * 1e6;
        }
        return t;
    }

    // Median real time per operation of benchmark `name` in us; 0 if none.
    double median(const std::string& name) const
    {
        const auto it = times_.find(name);
        if (it == times_.end()) return 0;
        if (it->second.median > 0) return it->second.median;
        std::vector<double> v = it->second.runs;
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    benchmark::BenchmarkReporter* display_;
    std::map<std::string, Times> times_;
};

// The command line with this program's defaults added for the flags it does
// not set itself.
std::vector<char*> withDefaults(int argc, char** argv)
{
    static char repetitions[] = "--benchmark_repetitions=15";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    const auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
        return false;
    };
    std::vector<char*> args(argv, argv + argc);
    if (!given("--benchmark_repetitions")) args.push_back(repetitions);
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleaving);
    if (!given("--benchmark_display_aggregates_only") && !given("--benchmark_report_aggregates_only"))
        args.push_back(aggregatesOnly);
    args.push_back(nullptr);
    return args;
}

// Keeps this thread, and so every thread started later, on one CPU: the
// highest of those allowed. Returns it, or -1 when left as it was.
int pinToOneCpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    int chosen = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) chosen = cpu;
    if (chosen < 0) return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? chosen : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // The fixture sleeps through the platform clock: it must be the real one.
    quor::platform::RealClock clock;
    quor::platform::setClock(&clock);

    // Before any thread exists: they all inherit it.
    const int cpu = pinToOneCpu();

    std::vector<char*> args = withDefaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::AddCustomContext("pinned_to_cpu", cpu >= 0 ? std::to_string(cpu) : "no (not allowed)");
    RatioReporter reporter(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(stderr);
    benchmark::Shutdown();

    quor::platform::setClock(nullptr);
    return 0;
}
