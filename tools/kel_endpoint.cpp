// kel-endpoint: makes the KEL card look like a given PCI function to the
// system under test. It brings the card and its link up through the BIOS
// library, then answers every configuration request from a register model of
// a configuration space loaded from an lspci dump, until the system under
// test has been quiet for a while.
#include "KelBios.h"
#include "QuorUsb.h"
#include "complain.h"
#include "config_space.h"
#include "emulated_function.h"
#include "endpoint_options.h"
#include "exchange_recorder.h"
#include "link_status.h"
#include "platform/terminal.h"
#include "register_model.h"
#include "replay_outcome.h"
#include "stop_signals.h"
#include "system_texts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using kelendpoint::complain;
using kelendpoint::kImageFile;
using kelendpoint::Options;

constexpr uint32_t kProgressPeriodMs = 250;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAccess = 4;  // no permission, or another program holds the card
// A signal ends the program with 128 + its number, as shells report it:
// 130 for Ctrl-C (SIGINT), 143 for SIGTERM.
constexpr int kExitBySignal = 128;
// The wait for the next request is cut into slices this long, so that a
// Ctrl-C ends it within one slice, well inside kStopGrace also on a loaded
// machine.
constexpr uint32_t kWaitSliceMs = 40;
// How long after a Ctrl-C the run may take to finish the request in hand
// and start closing the card; a run still inside the library then (a
// completion that does not go out, a transfer that hangs) ends at once.
constexpr std::chrono::milliseconds kStopGrace{150};


const char* signalText(int signal)
{
    return signal == SIGTERM ? "SIGTERM" : "Ctrl-C";
}

bool simulated()
{
    const char* backend = std::getenv("QUORUSB_BACKEND");
    return backend != nullptr && std::strcmp(backend, "sim") == 0;
}

// Readable by us, looked up without opening it: a named pipe in its place
// must not block here (the BIOS then reports the image as not loaded).
bool fileExists(const char* path)
{
    return ::access(path, R_OK) == 0;
}

const char* barKindText(kelendpoint::RegisterModel::BarKind kind)
{
    switch (kind) {
    case kelendpoint::RegisterModel::BarKind::Memory32: return "32-bit memory";
    case kelendpoint::RegisterModel::BarKind::Memory64: return "64-bit memory";
    case kelendpoint::RegisterModel::BarKind::Io: return "I/O";
    case kelendpoint::RegisterModel::BarKind::Rom: return "expansion ROM";
    }
    return "?";
}

std::string sizeText(uint64_t bytes)
{
    char buf[32];
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
        std::snprintf(buf, sizeof buf, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    } else if (bytes >= 1024 && bytes % 1024 == 0) {
        std::snprintf(buf, sizeof buf, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    } else {
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return buf;
}

void describeSpace(const Options& o, const kelendpoint::LoadedSpace& space, const kelendpoint::RegisterModel& model)
{
    const uint32_t ids = model.read(0);
    std::printf("Presenting %s: %zu bytes, vendor %04x device %04x, header type %u%s%s\n", o.space.c_str(),
                model.size(), ids & 0xFFFF, ids >> 16, model.headerType(), space.slot.empty() ? "" : ", dumped as ",
                space.slot.c_str());
    for (const auto& bar : model.bars()) {
        std::printf("  %02x: %s, %s\n", bar.offset, barKindText(bar.kind), sizeText(bar.size).c_str());
    }
}

void explainNoCard(uint32_t status)
{
    complain("kel-endpoint: no KEL card found (0x%08x).\n"
             "%s"
             "  Without hardware: run with --sim to use the simulated card.\n",
             status, kel::texts::kEndpointNoCardAdvice);
}

void explainNoPermission()
{
    complain("%s", kel::texts::kEndpointNoPermission);
}

void explainInUse()
{
    complain("%s", kel::texts::kEndpointInUse);
}

// Tries card 0 once before the bring-up: a permission error or a card that
// another program holds does not go away by retrying for the whole
// time-out. kExitOk when the bring-up may go on (also when no card is
// there yet: the bring-up waits for one), else the exit status, explained.
int checkCardAccess()
{
    CQuorUSBDevice probe;
    if (probe.deviceCount() == 0 || probe.open(0)) return kExitOk;
    switch (probe.lastOpenError()) {
    case QuorOpenError::NoPermission:
        explainNoPermission();
        return kExitNoAccess;
    case QuorOpenError::Busy:
        explainInUse();
        return kExitNoAccess;
    default:
        return kExitOk;
    }
}

// Explains a failed initialisation; the BIOS has already printed (or logged)
// the step that failed.
void explainInitFailure(_PCIEKEL_STATUS_t status, uint32_t timeoutMs)
{
    const uint32_t code = static_cast<uint32_t>(status);
    if (status == PCIEKEL_STATUS_HW_INIT_FAILED) {
        CQuorUSBDevice probe;
        if (probe.deviceCount() == 0) {
            explainNoCard(code);
            return;
        }
        // No second probe of access here: the BIOS may still hold the card it
        // opened, and a card is held by one connection at a time, so a probe
        // would call our own BIOS "another program". Access was checked
        // before the bring-up.
        complain("kel-endpoint: the card did not come up (0x%08x); the BIOS line above or\n"
                 "Logs/kelbios.log names the step. What to do:\n"
                 "  - 'Device could not be opened': the card is there but cannot be opened; check\n"
                 "%s"
                 "  - 'Fpga image not loaded' / 'not programmed correctly': %s is not a\n"
                 "    configuration stream for this card; use the card's own design file.\n"
                 "  - 'Could not establish link': power on the system under test, check that the\n"
                 "    card sits in its slot and kelbios.ini suits it, or raise --timeout (now %u ms).\n",
                 code, kel::texts::kEndpointNotOpenedAdvice, kImageFile, timeoutMs);
        return;
    }
    if (status == PCIEKEL_STATUS_REG_READ_FAILED || status == PCIEKEL_STATUS_REG_WRITE_FAILED) {
        complain("kel-endpoint: a card register %s failed while bringing the link up (0x%08x):\n"
                 "  the USB connection broke or the FPGA does not run the KEL design. Reconnect\n"
                 "  the card and try again.\n",
                 status == PCIEKEL_STATUS_REG_READ_FAILED ? "read" : "write", code);
        return;
    }
    complain("kel-endpoint: bringing the card up failed with status 0x%08x\n", code);
}

// Redraws follow the wall clock of the terminal that shows them, not the
// card library's clock (which tests run virtual).
class Progress {
public:
    Progress() : enabled_(quor::platform::isTerminal(STDERR_FILENO)) {}
    void update(uint64_t served)
    {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now - last_ < std::chrono::milliseconds(kProgressPeriodMs)) return;
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\rserving: %llu requests", static_cast<unsigned long long>(served));
        std::fflush(stderr);
    }
    void clear()
    {
        if (enabled_ && shown_) std::fprintf(stderr, "\r%40s\r", "");
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Where the card thread is; the main thread decides by it how a signal ends
// the program.
enum class Phase { BringUp, Serving, Closing, Done };

struct Run {
    Options options;
    kelendpoint::LoadedSpace space;
    std::optional<kelendpoint::EmulatedFunction> function;  // once the space is loaded
    kelendpoint::ExchangeRecorder recorder;                 // open with --record
    kelendpoint::ReplayOutcome replay;
    std::atomic<Phase> phase{Phase::BringUp};
    // The first signal (SIGINT or SIGTERM), 0 while none came: the run ends
    // after the request in hand, closes the card and reports.
    std::atomic<int> stopSignal{0};
    int result = kExitOk;  // the card thread's, read after it has ended
};

// Serves requests until the system under test is quiet for --idle, a signal
// asks to stop, or something fails.
int serve(Run& run, uint32_t& speed, uint64_t& completionsSent)
{
    const Options& options = run.options;
    Progress progress;
    int result = kExitOk;
    while (!run.stopSignal.load()) {
        uint32_t words[4] = {};
        uint32_t length = 0;
        // Waits up to --idle for the next request, a slice at a time so that
        // a signal is seen.
        _PCIEKEL_STATUS_t read = PCIEKEL_STATUS_TIMEOUT;
        for (uint32_t waited = 0; !run.stopSignal.load();) {
            const uint32_t slice = std::min(kWaitSliceMs, options.idleMs - waited);
            read = PCIEKELReadConfigRequest(0, slice, &length, words, &speed, &speed);
            if (read != PCIEKEL_STATUS_TIMEOUT) break;
            waited += slice;
            if (waited >= options.idleMs) break;
        }
        if (read == PCIEKEL_STATUS_TIMEOUT) break;  // the system under test is done, or a signal
        if (read != PCIEKEL_STATUS_SUCCESS) {
            progress.clear();
            complain("kel-endpoint: reading the next request from the card failed (0x%08x): the USB\n"
                     "  connection to the card broke. Reconnect the card and run again.\n",
                     static_cast<uint32_t>(read));
            result = kExitFailure;
            break;
        }
        run.recorder.requestArrived();
        const kelendpoint::tlp::Completion completion = run.function->answer(words, length);
        const _PCIEKEL_STATUS_t sent =
            PCIEKELWriteConfigCompletion(completion.words.data(), completion.byteLength, options.timeoutMs);
        if (sent != PCIEKEL_STATUS_SUCCESS) {
            progress.clear();
            if (sent == PCIEKEL_STATUS_TIMEOUT) {
                complain("kel-endpoint: a completion did not go out within %u ms (0x%08x): the link to\n"
                         "  the system under test is probably down (reset or powered off).\n",
                         options.timeoutMs, static_cast<uint32_t>(sent));
            } else {
                complain("kel-endpoint: handing a completion to the card failed (0x%08x): the USB\n"
                         "  connection to the card broke. Reconnect the card and run again.\n",
                         static_cast<uint32_t>(sent));
            }
            result = kExitFailure;
            break;
        }
        ++completionsSent;
        run.recorder.write(words, length / kelendpoint::tlp::kWordBytes, completion.words.data(),
                           completion.byteLength / kelendpoint::tlp::kWordBytes);
        const kelendpoint::ServiceCounts& c = run.function->counts();
        progress.update(c.reads + c.writes + c.unsupported);
    }
    progress.clear();
    return result;
}

// The card thread: bring-up, service, close and summary.
int runCard(Run& run)
{
    const Options& options = run.options;
    uint32_t configuredSpeed = 0;
    uint32_t speed = 0;
    const _PCIEKEL_STATUS_t init = PCIEKELInitHardwareDriver(options.timeoutMs, &configuredSpeed, &speed);
    if (init != PCIEKEL_STATUS_SUCCESS) {
        explainInitFailure(init, options.timeoutMs);
        return kExitFailure;
    }
    run.phase.store(Phase::Serving);

    // The system under test sees the link as it trained, not as it was on
    // the machine the dump came from.
    uint32_t trainedSpeed = 0, trainedWidth = 0;
    if (PCIEKELGetTrainedLink(&trainedSpeed, &trainedWidth) == PCIEKEL_STATUS_SUCCESS &&
        kelendpoint::presentTrainedLink(run.space.bytes, trainedSpeed, trainedWidth)) {
        run.function.emplace(kelendpoint::RegisterModel(run.space.bytes));
        const unsigned at = kelendpoint::findPciExpressCapability(run.space.bytes) + kelendpoint::kLinkStatusOffset;
        std::printf("Link Status at 0x%02x presents the trained link: %04x (x%u, speed code %u)\n", at,
                    static_cast<unsigned>(run.space.bytes[at] | (run.space.bytes[at + 1] << 8)), trainedWidth,
                    trainedSpeed);
    }

    std::printf("Serving configuration requests (Ctrl-C ends the run).\n");
    uint64_t completionsSent = 0;
    int result = serve(run, speed, completionsSent);

    run.phase.store(Phase::Closing);
    std::printf("Closing the card.\n");
    const _PCIEKEL_STATUS_t closed = PCIEKELCloseHardwareDriver();
    if (closed == PCIEKEL_STATUS_TIMEOUT) {
        complain("kel-endpoint: the card recorded a completion time-out: the system under test sent a\n"
                 "  request again before its completion went out (see Logs/kelbios.log). The host\n"
                 "  answered too slowly for the system under test's completion time-out.\n");
        result = kExitFailure;
    } else if (closed != PCIEKEL_STATUS_SUCCESS) {
        complain("kel-endpoint: closing the card failed (0x%08x)\n", static_cast<uint32_t>(closed));
        result = kExitFailure;
    }

    std::string recordError;
    if (!run.recorder.close(recordError)) {
        complain("kel-endpoint: writing the record %s failed: %s\n", options.record.c_str(), recordError.c_str());
        result = kExitFailure;
    }

    const kelendpoint::ServiceCounts& c = run.function->counts();
    const uint64_t served = c.reads + c.writes + c.unsupported;
    std::printf("Requests served:      %llu\n"
                "  config reads:       %llu\n"
                "  config writes:      %llu\n"
                "  unsupported (UR):   %llu\n"
                "Completions sent:     %llu\n",
                static_cast<unsigned long long>(served), static_cast<unsigned long long>(c.reads),
                static_cast<unsigned long long>(c.writes), static_cast<unsigned long long>(c.unsupported),
                static_cast<unsigned long long>(completionsSent));
    const int stopSignal = run.stopSignal.load();
    if (!stopSignal && run.replay.active() && !run.replay.check()) result = kExitFailure;
    if (stopSignal) std::printf("Stopped by %s.\n", signalText(stopSignal));
    std::fflush(stdout);
    if (stopSignal) {
        complain("kel-endpoint: interrupted (%s) after %llu requests; the card was closed.\n",
                 signalText(stopSignal), static_cast<unsigned long long>(served));
        return kExitBySignal + stopSignal;
    }
    if (served == 0 && result == kExitOk) {
        complain("kel-endpoint: no configuration request came within %u ms of the link coming up.\n"
                 "  Make the system under test enumerate the card (boot it, or rescan its PCI bus),\n"
                 "  or raise --idle.%s\n",
                 options.idleMs,
                 simulated() ? " With the simulated card, set QUORUSB_SIM_SUT=enumerate." : "");
        result = kExitFailure;
    }
    return result;
}

const char* duringText(Phase phase)
{
    switch (phase) {
    case Phase::BringUp: return "while bringing the card up";
    case Phase::Serving: return "while serving requests";
    case Phase::Closing: return "while closing the card";
    case Phase::Done: break;
    }
    return "at the end";
}

// Ends the program at once, with the card thread still inside the library:
// everything buffered is written out first, the BIOS log included, so the
// log tells how far the run got. The card is left as it is; the system
// closes the USB connection.
[[noreturn]] void endNow(int signal, const char* during)
{
    kelendpoint::letStopSignalsEndTheProcess();
    complain("kel-endpoint: interrupted (%s) %s; the card was left as it is.\n", signalText(signal), during);
    std::fflush(nullptr);
    kelendpoint::endProcessNow(kExitBySignal + signal);
}

// The main thread's part: waits for the card thread or a signal. The stop
// signals are held for this thread and taken here, so no signal handler
// runs inside the libraries. The first signal asks the run to stop: it
// stops after the request in hand and closes the card, or, when the card
// thread is inside the library's own waits (the bring-up, a completion that
// does not go out), the program ends at once. A second signal ends it at
// once in every phase.
int superviseRun(Run& run)
{
    // Detached: when the program ends at once, the card thread is still
    // inside the library, and nothing waits for it. Once it has said Done it
    // touches nothing of `run` any more.
    std::thread([&run] {
        run.result = runCard(run);
        run.phase.store(Phase::Done);
        kelendpoint::wakeForDone();
    }).detach();
    std::chrono::steady_clock::time_point deadline{};
    for (;;) {
        if (run.phase.load() == Phase::Done) break;
        const int stop = run.stopSignal.load();
        const bool graceRunning = stop && run.phase.load() == Phase::Serving;
        if (graceRunning && std::chrono::steady_clock::now() >= deadline) endNow(stop, "while the card was busy");
        const int signal = kelendpoint::waitForStop(graceRunning ? &deadline : nullptr);
        if (signal == 0) continue;  // the card thread is done, or the deadline: look again
        if (stop) endNow(signal, duringText(run.phase.load()));
        run.stopSignal.store(signal);
        deadline = std::chrono::steady_clock::now() + kStopGrace;
        if (run.phase.load() == Phase::BringUp) endNow(signal, duringText(Phase::BringUp));
        complain("kel-endpoint: %s: stopping after the request in hand and closing the card (again:\n"
                 "  end at once)\n",
                 signalText(signal));
    }
    return run.result;
}

}  // namespace

int main(int argc, char** argv)
{
    // First of all, so that every thread inherits the mask and a signal that
    // comes early waits for the main thread to take it.
    kelendpoint::holdStopSignals();
    // Each line shows as it is written, also in a file or a pipe: the
    // BIOS's mirrored progress is what tells where a bring-up stands, and
    // what a run that ended abruptly had got to. Windows' C library takes
    // line buffering for full buffering, so there the stream is unbuffered
    // (it still writes each printf whole).
#if defined(_WIN32)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif

    Run run;
    Options& options = run.options;
    if (!kelendpoint::parseArguments(argc, argv, options)) {
        complain("Run kel-endpoint --help for the options.\n");
        return kExitUsage;
    }
    if (options.help) {
        kelendpoint::usage(stdout);
        return kExitOk;
    }
    if (options.sim) setenv("QUORUSB_BACKEND", "sim", 1);

    std::string error;
    if (!kelendpoint::loadSpaceFile(options.space, run.space, error)) {
        complain("kel-endpoint: %s: %s\n", options.space.c_str(), error.c_str());
        return kExitUsage;
    }
    run.function.emplace(kelendpoint::RegisterModel(run.space.bytes));
    describeSpace(options, run.space, run.function->model());

    if (!fileExists(kImageFile)) {
        if (simulated()) {
            complain("kel-endpoint: %s is not in the current folder. For the simulated card, make\n"
                     "one here with: kel-sim-image\n",
                     kImageFile);
        } else {
            complain("kel-endpoint: %s is not in the current folder. Copy the card's FPGA design\n"
                     "file here (or run with --sim and make one for the simulated card with\n"
                     "kel-sim-image).\n",
                     kImageFile);
        }
        return kExitFailure;
    }

    if (!options.record.empty()) {
        if (!run.recorder.open(options.record, error)) {
            complain("kel-endpoint: cannot write the record %s: %s\n", options.record.c_str(), error.c_str());
            return kExitUsage;
        }
    }
    // Before the card is first used: the simulated card reads its settings then.
    run.replay.prepare();

    if (const int refused = checkCardAccess()) return refused;

    std::fflush(stdout);
    return superviseRun(run);
}
