// A progress bar for long transfers, on stderr: bytes done, percentage and
// rate, redrawn at most a few times a second. Drawn only when stderr is a
// terminal and --quiet is not given; otherwise it does nothing.
//
// A transfer that first waits for the card (a PROM erase, up to two minutes)
// shows what it waits for and the time elapsed, ticking, until its first
// bytes move; the rate counts from then on.
#ifndef KEL_CARD_PROGRESS_BAR_H
#define KEL_CARD_PROGRESS_BAR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quor::platform {
class TerminalSequences;
}

namespace kelcard {

// How often the card library reports a stream's progress: every 32 KiB.
constexpr uint32_t kProgressEveryChunks = 64;

class ProgressBar {
public:
    // `waiting` (e.g. "erasing PROM 2") is shown until the first update().
    ProgressBar(std::string label, uint64_t total, bool quiet, std::string waiting = {});
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(uint64_t done);
    // Ends the bar's line (drawing the last state first).
    void finish();

    bool shown() const { return enabled_; }

    // A library progress callback that updates the bar (context: the bar)
    // and asks the operation to stop after Ctrl-C.
    static bool callback(void* context, uint64_t done, uint64_t total);

    // True while some bar's line on stderr is not ended.
    static bool lineOpen();

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kRedrawEvery{200};

    void draw();
    void drawWaiting();
    // Writes `text` as the whole of the bar's line.
    void drawLine(const std::string& text);
    void tick();
    void stopTicking();

    std::string label_;
    uint64_t total_;
    std::string waiting_;
    uint64_t done_ = 0;
    uint64_t drawnDone_ = UINT64_MAX;
    uint64_t firstDone_ = 0;
    bool enabled_;
    bool moving_ = false;
    bool drawn_ = false;
    bool finished_ = false;
    // The terminal's control sequences while the bar is shown; without
    // them a shorter line is padded over the longer one before it.
    std::unique_ptr<quor::platform::TerminalSequences> terminal_;
    size_t widest_ = 0;
    Clock::time_point start_;
    Clock::time_point movingSince_;
    Clock::time_point lastDraw_;

    // The ticker redraws the waiting line until the bytes move.
    std::mutex tickMutex_;
    std::condition_variable tickWake_;
    bool ticking_ = false;
    std::thread ticker_;
};

}  // namespace kelcard

#endif
