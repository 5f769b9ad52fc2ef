// A progress bar for long transfers, on stderr: bytes done, percentage and
// rate, redrawn at most a few times a second. Drawn only when stderr is a
// terminal and --quiet is not given; otherwise it does nothing.
#ifndef KEL_CARD_PROGRESS_BAR_H
#define KEL_CARD_PROGRESS_BAR_H

#include <chrono>
#include <cstdint>
#include <string>

namespace kelcard {

class ProgressBar {
public:
    ProgressBar(std::string label, uint64_t total, bool quiet);
    ~ProgressBar();

    void update(uint64_t done);
    // Ends the bar's line (drawing the last state first).
    void finish();

    bool shown() const { return enabled_; }

    // A library progress callback that updates the bar (context: the bar)
    // and asks the operation to stop after Ctrl-C.
    static bool callback(void* context, uint64_t done, uint64_t total);

private:
    void draw();

    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kRedrawEvery{200};

    std::string label_;
    uint64_t total_;
    uint64_t done_ = 0;
    uint64_t drawnDone_ = UINT64_MAX;
    bool enabled_;
    bool drawn_ = false;
    bool finished_ = false;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

}  // namespace kelcard

#endif
