// One-word FPGA register reads and writes over the real libusb code, against
// the simulated card on umockdev's emulated /dev/bus/usb: through the card
// library (CQuorUSBDevice on the libusb backend, BM_*_Library), and as a bare
// libusb program doing the same transfers with libusb_bulk_transfer()
// (BM_*_BareLibusb). Run it under umockdev-wrapper:
//
//     umockdev-wrapper build/bin/usbfs_bench
//
// Reading the numbers: the emulated bus is slow (each URB goes over a
// socket to umockdev's worker thread and on to an endpoint thread of the
// fixture), so the absolute times say nothing about hardware. What counts is
// the ratio of the real times per operation, library / bare, for the same
// operation on the same kind of card: 1.00 means the library adds nothing
// measurable over what libusb itself costs; the target is at most 1.10.
//
// Where the ratio comes from: two benchmarks run one after the other see
// different machines (other processes come and go), and their ratio moves by
// 10 % from one run of the program to the next. BM_*_InTurns therefore opens
// the card both ways at once and lets the two sides take turns operation by
// operation, timing each operation on its own; its counters give both times
// per operation and their ratio ("library/bare"), and this ratio is the one
// to judge. Its own Time column is one operation of each side together.
// After the table the program prints, per operation, the in-turns ratio and
// the ratio of the separate runs ("library/bare" lines, on the error stream
// beside the benchmark context, so that --benchmark_format=json output stays
// clean), each the median over the repetitions.
//
// Steadiness: every exchange is a chain of hand-offs between threads. Spread
// over several (virtual) CPUs, each hand-off may have to wake an idle CPU,
// and runs then differ by up to 2x. The program therefore pins itself to one
// CPU before any thread starts (the context shows which; a narrower taskset
// is kept), and unless told otherwise on the command line runs 15 short
// repetitions in random interleaving, showing their aggregates only.
//
// Each benchmark run brings up a testbed of its own and its libusb contexts
// outside the timed loop, and ends the contexts before the testbed goes: a
// context must never be alive while a testbed is made or torn down.
#include "usbfs_testbed.h"

#include "QuorUsb.h"
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "kit/libusb/libusb_backend.h"
#include "kit/out_stream.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"
#include "registers/register_command.h"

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

// Counters of the benchmarks that take turns.
constexpr const char* kLibraryUsCounter = "library_us";
constexpr const char* kBareUsCounter = "bare_us";
constexpr const char* kRatioCounter = "library/bare";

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
            quorusb_cardsim_backend(&quor::platform::clock)->open(quor::kit::kPrimaryInterfaceGuid, 0, error);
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

    libusb_device_handle* handle = nullptr;

private:
    libusb_context* ctx_ = nullptr;
    bool claimed_ = false;
};

// ---------------------------------------------------------------------------
// One register operation on each side. Both build the command afresh and
// turn the reply into host order, as a program on either side has to.

bool libraryRead(LibraryCard& card, uint32_t& value)
{
    return card.device.readFpga(&value, 1, kRegister, 0) == QUOR_OK;
}

bool libraryWrite(LibraryCard& card, uint32_t value)
{
    return card.device.writeFpga(&value, 1, kRegister, 0) == QUOR_OK;
}

bool bareRead(BareCard& card, uint32_t& value)
{
    uint32_t command[regcmd::kReadCommandWords];
    regcmd::packRead(command, false, kRegister);
    if (!card.bulk(regcmd::kCommandEndpoint, command, sizeof command) ||
        !card.bulk(regcmd::kReplyEndpoint, &value, regcmd::kReplyBytes))
        return false;
    swapBigEndianWords(1, &value);
    return true;
}

bool bareWrite(BareCard& card, uint32_t value)
{
    uint32_t command[regcmd::kWriteCommandWords];
    regcmd::packWrite(command, false, kRegister, value);
    return card.bulk(regcmd::kCommandEndpoint, command, sizeof command);
}

bool ready(benchmark::State& state, const CardOnEmulatedBus& bus)
{
    if (const char* problem = bus.problem()) state.SkipWithError(problem);
    return !state.error_occurred();
}

bool ready(benchmark::State& state, const LibraryCard& card)
{
    if (!card.device.isOpen()) state.SkipWithError("the library did not open the card");
    return !state.error_occurred();
}

bool ready(benchmark::State& state, const BareCard& card)
{
    if (!card.isOpen()) state.SkipWithError("libusb did not open the card");
    return !state.error_occurred();
}

// `op(value)` once per iteration, after a warm-up. A write writes ++value,
// a read leaves what it read in `value`.
template <typename Op>
void timeEach(benchmark::State& state, Op op)
{
    uint32_t value = 0;
    for (int i = 0; i < kWarmUpOperations; ++i) {
        if (!op(value)) {
            state.SkipWithError("the operation failed before timing");
            return;
        }
    }
    for (auto _ : state) {
        if (!op(value)) {
            state.SkipWithError("the operation failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

// Both sides on one card, taking turns operation by operation (which side
// goes first alternates), each operation timed on its own with the platform
// clock: whatever else the machine does meanwhile falls on both sides alike.
// The benchmark's time is that of one operation of each side; the counters
// give each side's time per operation and their ratio.
template <typename LibraryOp, typename BareOp>
void timeInTurns(benchmark::State& state, LibraryOp libraryOp, BareOp bareOp)
{
    uint32_t value = 0;
    for (int i = 0; i < kWarmUpOperations; ++i) {
        if (!libraryOp(value) || !bareOp(value)) {
            state.SkipWithError("the operation failed before timing");
            return;
        }
    }
    quor::platform::Clock& clock = quor::platform::clock();
    uint64_t libraryUs = 0;
    uint64_t bareUs = 0;
    bool libraryFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2 && !state.error_occurred(); ++turn) {
            const bool library = (turn == 0) == libraryFirst;
            const uint64_t start = clock.nowUs();
            const bool ok = library ? libraryOp(value) : bareOp(value);
            const uint64_t taken = clock.nowUs() - start;
            if (!ok) state.SkipWithError("the operation failed");
            (library ? libraryUs : bareUs) += taken;
        }
        if (state.error_occurred()) break;
        libraryFirst = !libraryFirst;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || bareUs == 0) return;
    state.counters[kLibraryUsCounter] = static_cast<double>(libraryUs) / n;
    state.counters[kBareUsCounter] = static_cast<double>(bareUs) / n;
    state.counters[kRatioCounter] = static_cast<double>(libraryUs) / static_cast<double>(bareUs);
}

// The last value written is in the card's register, read back by `read`.
template <typename Read>
void checkWritten(benchmark::State& state, uint32_t expected, Read read)
{
    uint32_t value = 0;
    if (!state.error_occurred() && (!read(value) || value != expected))
        state.SkipWithError("the card did not keep the last value written");
}

// ---------------------------------------------------------------------------
// Each benchmark run gets a bus and card of its own; the cards (and with them
// every libusb context) are declared after the bus, so they end before it.

void BM_ReadFpga_Library(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (!ready(state, bus)) return;
    LibraryCard card;
    if (!ready(state, card)) return;
    timeEach(state, [&](uint32_t& value) { return libraryRead(card, value); });
}
BENCHMARK(BM_ReadFpga_Library)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadFpga_BareLibusb(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (!ready(state, bus)) return;
    BareCard card;
    if (!ready(state, card)) return;
    timeEach(state, [&](uint32_t& value) { return bareRead(card, value); });
}
BENCHMARK(BM_ReadFpga_BareLibusb)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadFpga_InTurns(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (!ready(state, bus)) return;
    LibraryCard library;
    if (!ready(state, library)) return;
    BareCard bare;
    if (!ready(state, bare)) return;
    timeInTurns(
        state, [&](uint32_t& value) { return libraryRead(library, value); },
        [&](uint32_t& value) { return bareRead(bare, value); });
}
BENCHMARK(BM_ReadFpga_InTurns)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFpga_Library(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (!ready(state, bus)) return;
    LibraryCard card;
    if (!ready(state, card)) return;
    uint32_t written = 0;
    timeEach(state, [&](uint32_t& value) { return libraryWrite(card, written = ++value); });
    checkWritten(state, written, [&](uint32_t& value) { return libraryRead(card, value); });
}
BENCHMARK(BM_WriteFpga_Library)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFpga_BareLibusb(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (!ready(state, bus)) return;
    BareCard card;
    if (!ready(state, card)) return;
    uint32_t written = 0;
    timeEach(state, [&](uint32_t& value) { return bareWrite(card, written = ++value); });
    checkWritten(state, written, [&](uint32_t& value) { return bareRead(card, value); });
}
BENCHMARK(BM_WriteFpga_BareLibusb)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFpga_InTurns(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (!ready(state, bus)) return;
    LibraryCard library;
    if (!ready(state, library)) return;
    BareCard bare;
    if (!ready(state, bare)) return;
    timeInTurns(
        state, [&](uint32_t& value) { return libraryWrite(library, ++value); },
        [&](uint32_t& value) { return bareWrite(bare, ++value); });
}
BENCHMARK(BM_WriteFpga_InTurns)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The summary after the table.

// Passes everything on to the display reporter --benchmark_format chose and
// keeps, per benchmark, the real time per operation and the counters for the
// summary: from each repetition, or the median when only aggregates come
// (--benchmark_display_aggregates_only).
class RatioReporter final : public benchmark::BenchmarkReporter {
public:
    explicit RatioReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool repetition = run.run_type == Run::RT_Iteration && run.iterations != 0;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!repetition && !median) continue;
            const std::string& name = run.run_name.function_name;
            note(name, median, microseconds(run));
            for (const auto& counter : run.counters) note(name + ":" + counter.first, median, counter.second.value);
        }
        display_->ReportRuns(runs);
    }

    void Finalize() override { display_->Finalize(); }

    void printRatios(std::FILE* out) const
    {
        for (const char* operation : {"ReadFpga", "WriteFpga"}) {
            const std::string prefix = std::string("BM_") + operation;
            const double ratio = median(prefix + "_InTurns:" + kRatioCounter);
            if (ratio > 0)
                std::fprintf(out, "library/bare %-9s %.3f in turns (%.1f us / %.1f us; target <= 1.10)\n", operation,
                             ratio, median(prefix + "_InTurns:" + kLibraryUsCounter),
                             median(prefix + "_InTurns:" + kBareUsCounter));
            const double library = median(prefix + "_Library");
            const double bare = median(prefix + "_BareLibusb");
            if (library > 0 && bare > 0)
                std::fprintf(out, "library/bare %-9s %.3f in separate runs (%.1f us / %.1f us)\n", operation,
                             library / bare, library, bare);
        }
    }

private:
    struct Values {
        std::vector<double> repetitions;
        double median = 0;
        bool hasMedian = false;
    };

    void note(const std::string& key, bool isMedian, double value)
    {
        Values& v = values_[key];
        if (isMedian) {
            v.median = value;
            v.hasMedian = true;
        } else {
            v.repetitions.push_back(value);
        }
    }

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

    // The median of `key` over the repetitions; 0 if there is none.
    double median(const std::string& key) const
    {
        const auto it = values_.find(key);
        if (it == values_.end()) return 0;
        if (it->second.hasMedian) return it->second.median;
        std::vector<double> v = it->second.repetitions;
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    benchmark::BenchmarkReporter* display_;
    std::map<std::string, Values> values_;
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

// ---------------------------------------------------------------------------
// A configuration stream's chunks through the kit's queue of OUT transfers on
// the libusb backend, with N in flight (1 = one at a time): what keeping
// transfers in flight saves the host per chunk. The emulated bus carries each
// URB over umockdev's socket and an endpoint thread of the fixture, so the
// time per chunk is the host's own turnaround, not the bus's.

constexpr size_t kStreamEndpointIndex = 4;
constexpr uint32_t kStreamChunkBytes = 512;
constexpr int kStreamChunksPerIteration = 256;
constexpr benchmark::IterationCount kStreamIterations = 20;

void BM_StreamChunks_Library(benchmark::State& state)
{
    CardOnEmulatedBus bus;
    if (!ready(state, bus)) return;
    quor::kit::setOutTransfersInFlight(static_cast<unsigned>(state.range(0)));
    {
        LibraryCard card;
        if (!ready(state, card)) return;
        if (card.device.endpointList.size() <= kStreamEndpointIndex) {
            state.SkipWithError("no stream endpoint");
            return;
        }
        UsbEndpoint& endpoint = *card.device.endpointList[kStreamEndpointIndex];
        std::vector<uint8_t> chunks(kStreamChunkBytes * kStreamChunksPerIteration, 0x5A);
        for (auto _ : state) {
            quor::kit::OutStream stream(endpoint);
            for (int i = 0; i < kStreamChunksPerIteration; ++i)
                stream.send(chunks.data() + i * kStreamChunkBytes, kStreamChunkBytes);
            stream.finish();
            if (stream.failures() != 0) {
                state.SkipWithError("a chunk failed");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * kStreamChunksPerIteration);
    }
    quor::kit::setOutTransfersInFlight(0);
}
BENCHMARK(BM_StreamChunks_Library)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Iterations(kStreamIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
