#include "exchange_recorder.h"

#include "exchange_record.h"
#include "quorusb/clock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelendpoint {

ExchangeRecorder::~ExchangeRecorder()
{
    if (file_) std::fclose(file_);
}

bool ExchangeRecorder::open(const std::string& path, std::string& error)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = std::strerror(errno);
        return false;
    }
    path_ = path;
    const char* clock = std::getenv("QUORUSB_CLOCK");
    virtualClock_ = clock != nullptr && std::strcmp(clock, "virtual") == 0;
    const std::string header = record::header();
    if (std::fputs(header.c_str(), file_) == EOF || std::fflush(file_) != 0) noteFailure();
    return true;
}

uint64_t ExchangeRecorder::sinceFirstUs()
{
    if (virtualClock_) {
        const uint32_t now = QuorUsbTickMs();
        if (started_) tickTotalMs_ += static_cast<uint32_t>(now - lastTickMs_);  // right across the wrap
        lastTickMs_ = now;
        return tickTotalMs_ * 1000u;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!started_) firstSteady_ = now;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - firstSteady_).count());
}

void ExchangeRecorder::requestArrived()
{
    if (!file_) return;
    arrivedUs_ = sinceFirstUs();
    started_ = true;
}

void ExchangeRecorder::write(const uint32_t* request, size_t requestWords, const uint32_t* completion,
                             size_t completionWords)
{
    if (!file_) return;
    record::Exchange e;
    e.timeUs = arrivedUs_;
    e.request.assign(request, request + requestWords);
    e.completion.assign(completion, completion + completionWords);
    const std::string line = record::formatLine(e) + '\n';
    // Flushed per line: a kill loses at most the line being written.
    if (std::fputs(line.c_str(), file_) == EOF || std::fflush(file_) != 0) noteFailure();
}

void ExchangeRecorder::noteFailure()
{
    if (failure_.empty()) failure_ = std::strerror(errno);
}

bool ExchangeRecorder::close(std::string& error)
{
    if (file_ && std::fclose(file_) != 0) noteFailure();
    file_ = nullptr;
    error = failure_;
    return failure_.empty();
}

}  // namespace kelendpoint
