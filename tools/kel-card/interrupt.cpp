#include "interrupt.h"

#include "ctrl_c_wait.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace kelcard {

std::atomic<bool> interrupted{false};

namespace {

// How long a command may take to stop by itself after Ctrl-C; with the
// wake-up and the last words this keeps the end within 200 ms.
constexpr std::chrono::milliseconds kStopGrace{100};

std::mutex noteMutex;
std::string currentNote;  // guarded by noteMutex

std::atomic<bool> ctrlCEnds{false};

// Who reports the command's end: its own thread, or the main thread that
// abandons it. The first to claim it does; the other keeps quiet.
enum EndClaim : int { kUnclaimed, kClaimedByCommand, kClaimedByAbandon };
std::atomic<int> endClaim{kUnclaimed};

bool claimEnd(EndClaim who)
{
    int expected = kUnclaimed;
    return endClaim.compare_exchange_strong(expected, who) || expected == who;
}

void onCtrlC()
{
    interrupted.store(true);
    postWake(kWokenByCtrlC);
}

// Ends the process without waiting for the command's thread (left running,
// detached, so that nothing counts it as forgotten).
[[noreturn]] void endAbandoned(std::thread& worker, const std::function<void(const std::string&)>& abandon,
                               bool reported)
{
    worker.detach();
    if (reported) abandon(interruptedError().what());
    endProcessNow(kExitInterrupted);
}

}  // namespace

ToolError interruptedError()
{
    std::lock_guard<std::mutex> lock(noteMutex);
    return ToolError(kExitInterrupted, currentNote.empty() ? "interrupted" : "interrupted: " + currentNote);
}

void stopIfInterrupted()
{
    if (interrupted.load()) throw interruptedError();
}

InterruptNote::InterruptNote(const std::string& leaves)
{
    std::lock_guard<std::mutex> lock(noteMutex);
    previous_ = currentNote;
    currentNote = leaves;
}

InterruptNote::~InterruptNote()
{
    std::lock_guard<std::mutex> lock(noteMutex);
    currentNote = previous_;
}

void InterruptNote::change(const std::string& leaves)
{
    std::lock_guard<std::mutex> lock(noteMutex);
    currentNote = leaves;
}

void ctrlCEndsCommand()
{
    ctrlCEnds.store(true);
}

bool claimCommandEnd()
{
    return claimEnd(kClaimedByCommand);
}

void runInterruptible(const std::function<void()>& command,
                      const std::function<void(const std::string&)>& abandon)
{
    if (!routeCtrlC(&onCtrlC)) {
        // Without a way to wait for Ctrl-C the command runs here and stops
        // at its next chunk.
        command();
        return;
    }
    std::thread worker = startWithoutCtrlC([&command] {
        command();
        postWake(kWokenByCommandEnd);
    });

    using Clock = std::chrono::steady_clock;
    bool seenCtrlC = false;
    bool graceRunning = false;  // after Ctrl-C, until giveUpAt
    Clock::time_point giveUpAt{};
    for (bool ended = false; !ended;) {
        int timeoutMs = -1;
        if (graceRunning && !ctrlCEnds.load()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - Clock::now());
            timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        std::string why;
        if (!waitWake(timeoutMs, why)) break;  // cannot wait here: the command ends by itself
        if (why.empty()) {
            // Unless the command has said meanwhile that Ctrl-C is how it
            // ends, or has begun to report its end: then it is waited for.
            if (!ctrlCEnds.load() && claimEnd(kClaimedByAbandon)) endAbandoned(worker, abandon, true);
            graceRunning = false;
            continue;
        }
        for (const char reason : why) {
            if (reason == kWokenByCommandEnd) ended = true;
            if (reason != kWokenByCtrlC || ended) continue;
            // A second Ctrl-C does not wait, not even for a report under way.
            if (seenCtrlC) endAbandoned(worker, abandon, claimEnd(kClaimedByAbandon));
            seenCtrlC = true;
            graceRunning = true;
            giveUpAt = Clock::now() + kStopGrace;
        }
    }
    worker.join();
}

}  // namespace kelcard
