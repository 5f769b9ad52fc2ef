#include "interrupt.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace kelcard {

std::atomic<bool> interrupted{false};

namespace {

// How long a command may take to stop by itself after Ctrl-C; with the
// wake-up and the last words this keeps the end within 200 ms.
constexpr std::chrono::milliseconds kStopGrace{100};

constexpr char kWokenByCtrlC = 'i';
constexpr char kWokenByCommandEnd = 'd';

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

// The self-pipe the signal handler and the command's thread wake the main
// thread through.
int wakeRead = -1;
int wakeWrite = -1;

void wake(char why)
{
    if (wakeWrite < 0) return;
    const ssize_t written = ::write(wakeWrite, &why, 1);
    (void)written;  // a full pipe already holds a wake-up
}

void onCtrlC(int)
{
    const int savedErrno = errno;
    interrupted.store(true);
    wake(kWokenByCtrlC);
    errno = savedErrno;
}

bool openWakePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeRead = fds[0];
    wakeWrite = fds[1];
    return true;
}

// Ends the process without waiting for the command's thread (left running,
// detached, so that nothing counts it as forgotten).
[[noreturn]] void endAbandoned(std::thread& worker, const std::function<void(const std::string&)>& abandon,
                               bool reported)
{
    worker.detach();
    if (reported) abandon(interruptedError().what());
    ::_exit(kExitInterrupted);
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
    if (!openWakePipe()) {
        // Without a pipe there is no waiting for Ctrl-C: the command runs here
        // and stops at its next chunk.
        std::signal(SIGINT, onCtrlC);
        command();
        return;
    }
    struct sigaction action {};
    action.sa_handler = &onCtrlC;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);

    // The command's thread, and every thread the card library starts from
    // it, leave Ctrl-C to this one: a blocking call there is never cut short.
    sigset_t ctrlC, previous;
    sigemptyset(&ctrlC);
    sigaddset(&ctrlC, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &ctrlC, &previous);
    std::thread worker([&command] {
        command();
        wake(kWokenByCommandEnd);
    });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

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
        pollfd wait{wakeRead, POLLIN, 0};
        const int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;  // cannot wait here: the command ends by itself
        }
        if (ready == 0) {
            // Unless the command has said meanwhile that Ctrl-C is how it
            // ends, or has begun to report its end: then it is waited for.
            if (!ctrlCEnds.load() && claimEnd(kClaimedByAbandon)) endAbandoned(worker, abandon, true);
            graceRunning = false;
            continue;
        }
        char why[16];
        const ssize_t got = ::read(wakeRead, why, sizeof why);
        for (ssize_t i = 0; i < got; ++i) {
            if (why[i] == kWokenByCommandEnd) ended = true;
            if (why[i] != kWokenByCtrlC || ended) continue;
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
