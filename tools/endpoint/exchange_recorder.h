// kel-endpoint --record FILE: writes each exchange to the record as it
// happens (exchange_record.h has the format), so that a run that is killed
// loses at most the line it was writing.
#ifndef KEL_ENDPOINT_EXCHANGE_RECORDER_H
#define KEL_ENDPOINT_EXCHANGE_RECORDER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelendpoint {

class ExchangeRecorder {
public:
    ExchangeRecorder() = default;
    ExchangeRecorder(const ExchangeRecorder&) = delete;
    ExchangeRecorder& operator=(const ExchangeRecorder&) = delete;
    ~ExchangeRecorder();

    // Creates (or empties) `path` and writes the header; false with the
    // reason in `error`.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return file_ != nullptr; }

    // A request has come: its time is taken now.
    void requestArrived();
    // The exchange of the request that came last, with the completion that
    // went back.
    void write(const uint32_t* request, size_t requestWords, const uint32_t* completion, size_t completionWords);

    // Closes the file; false with the reason when a write or the close
    // failed (the first failure is kept).
    bool close(std::string& error);

private:
    uint64_t sinceFirstUs();
    void noteFailure();

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string failure_;
    bool started_ = false;
    uint64_t arrivedUs_ = 0;
    // Time source: the card library's millisecond tick when it runs on the
    // virtual clock (a record made in a test is the same on every run),
    // else the steady clock in microseconds.
    bool virtualClock_ = false;
    uint32_t lastTickMs_ = 0;
    uint64_t tickTotalMs_ = 0;
    std::chrono::steady_clock::time_point firstSteady_{};
};

}  // namespace kelendpoint

#endif
