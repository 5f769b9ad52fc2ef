#include "progress_bar.h"

#include "platform/terminal.h"
#include "tool.h"

#include <cstdio>
#include <unistd.h>

namespace kelcard {

namespace {

constexpr int kBarWidth = 30;
constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

ProgressBar::ProgressBar(std::string label, uint64_t total, bool quiet)
    : label_(std::move(label)), total_(total), enabled_(!quiet && quor::platform::isTerminal(STDERR_FILENO)),
      start_(Clock::now()), lastDraw_(start_)
{
}

ProgressBar::~ProgressBar()
{
    if (drawn_ && !finished_) std::fputc('\n', stderr);
}

void ProgressBar::update(uint64_t done)
{
    done_ = done;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (drawn_ && done < total_ && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    draw();
}

void ProgressBar::finish()
{
    if (!enabled_ || finished_) return;
    if (drawnDone_ != done_) draw();
    std::fputc('\n', stderr);
    finished_ = true;
}

void ProgressBar::draw()
{
    const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds / kMiB : 0.0;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%  %.1f/%.1f MiB  %.1f MiB/s ", label_.c_str(), filled,
                 "##############################", kBarWidth - filled, "", static_cast<int>(fraction * 100),
                 static_cast<double>(done_) / kMiB, static_cast<double>(total_) / kMiB, rate);
    std::fflush(stderr);
    drawn_ = true;
    drawnDone_ = done_;
}

bool ProgressBar::callback(void* context, uint64_t done, uint64_t)
{
    static_cast<ProgressBar*>(context)->update(done);
    return !interrupted.load();
}

}  // namespace kelcard
