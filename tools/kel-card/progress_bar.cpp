#include "progress_bar.h"

#include "platform/terminal.h"
#include "tool.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace kelcard {

namespace {

constexpr int kBarWidth = 30;
constexpr double kMiB = 1024.0 * 1024.0;

std::atomic<bool> openLine{false};

}  // namespace

ProgressBar::ProgressBar(std::string label, uint64_t total, bool quiet, std::string waiting)
    : label_(std::move(label)), total_(total), waiting_(std::move(waiting)),
      enabled_(!quiet && quor::platform::isTerminal(STDERR_FILENO)), start_(Clock::now()), movingSince_(start_),
      lastDraw_(start_)
{
    if (enabled_) terminal_ = std::make_unique<quor::platform::TerminalSequences>(STDERR_FILENO);
    if (!enabled_ || waiting_.empty()) return;
    drawWaiting();
    ticking_ = true;
    ticker_ = std::thread([this] { tick(); });
}

ProgressBar::~ProgressBar()
{
    stopTicking();
    if (drawn_ && !finished_) {
        std::fputc('\n', stderr);
        openLine.store(false);
    }
}

bool ProgressBar::lineOpen()
{
    return openLine.load();
}

void ProgressBar::update(uint64_t done)
{
    if (!moving_) {
        stopTicking();
        moving_ = true;
        movingSince_ = Clock::now();
        firstDone_ = done;
    }
    done_ = done;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (drawn_ && done < total_ && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    draw();
}

void ProgressBar::finish()
{
    stopTicking();
    if (!enabled_ || finished_) return;
    if (moving_ && drawnDone_ != done_) draw();
    std::fputc('\n', stderr);
    openLine.store(false);
    finished_ = true;
}

void ProgressBar::draw()
{
    const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    // From the first bytes on: a wait before them is no part of the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - movingSince_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_ - firstDone_) / seconds / kMiB : 0.0;
    char line[512];
    std::snprintf(line, sizeof line, "%s [%.*s%*s] %3d%%  %.1f/%.1f MiB  %.1f MiB/s ", label_.c_str(), filled,
                  "##############################", kBarWidth - filled, "", static_cast<int>(fraction * 100),
                  static_cast<double>(done_) / kMiB, static_cast<double>(total_) / kMiB, rate);
    drawLine(line);
    drawnDone_ = done_;
}

void ProgressBar::drawWaiting()
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
    char line[512];
    std::snprintf(line, sizeof line, "%s ... %lld:%02lld elapsed ", waiting_.c_str(),
                  static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
    drawLine(line);
}

void ProgressBar::drawLine(const std::string& text)
{
    if (terminal_ && terminal_->available()) {
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
    } else {
        widest_ = std::max(widest_, text.size());
        std::fprintf(stderr, "\r%-*s", static_cast<int>(widest_), text.c_str());
    }
    std::fflush(stderr);
    openLine.store(true);
    drawn_ = true;
}

void ProgressBar::tick()
{
    std::unique_lock<std::mutex> lock(tickMutex_);
    while (ticking_) {
        tickWake_.wait_for(lock, kRedrawEvery);
        if (ticking_) drawWaiting();
    }
}

void ProgressBar::stopTicking()
{
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        ticking_ = false;
    }
    tickWake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

bool ProgressBar::callback(void* context, uint64_t done, uint64_t)
{
    static_cast<ProgressBar*>(context)->update(done);
    return !interrupted.load();
}

}  // namespace kelcard
