// The system under test: the root port on the far side of the card's link
// that sends configuration requests to the card, one at a time, and waits
// for each completion up to a time-out. It lives in the card's time: the
// design moves it forward whenever the host touches the card, so it acts at
// the exact clock times its own timing gives.
#ifndef CARDSIM_SUT_H
#define CARDSIM_SUT_H

#include "cardsim/sim_card.h"
#include "cardsim/sim_settings.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace cardsim {

class SystemUnderTest {
public:
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    // Bus 0 root port asking; function 01:00.0 (the card) answering.
    static constexpr uint16_t kRequesterId = 0x0000;
    static constexpr uint16_t kTargetId = 0x0100;
    // From a completion (or a time-out) to the next request.
    static constexpr uint64_t kRequestGapUs = 1;

    // The one `settings.sut` names ("none" for a name it does not know).
    static std::unique_ptr<SystemUnderTest> create(const SimSettings& settings);
    virtual ~SystemUnderTest();

    // When it next acts on its own: sends a request (the card takes them from
    // `openUs` on; kNever while it does not) or gives up waiting.
    uint64_t nextActionUs(uint64_t openUs) const;
    // Acts at `nowUs`, a time nextActionUs gave; true with the request's
    // words when it sends one.
    bool act(uint64_t nowUs, std::vector<uint32_t>& request);
    // The card sent a completion at `nowUs`.
    void receive(uint64_t nowUs, const std::vector<uint32_t>& completion);
    SutStatus status() const;

protected:
    SystemUnderTest(const SimSettings& settings, std::string mode);

    // The next request, or false when the work is done.
    virtual bool nextRequest(std::vector<uint32_t>& words) = 0;
    // The request in flight got `completion`, or nothing in time (null).
    virtual void answered(const std::vector<uint32_t>* completion) = 0;
    // A completion arrived while no request was in flight.
    virtual void unexpected() {}
    virtual std::string report() const = 0;
    // The work is done: puts report() into the report file (when one is set).
    virtual void finished();
    virtual void fill(SutStatus&) const {}
    // The earliest clock time the next request may go, besides the gap
    // after the last completion; 0: no limit of its own.
    virtual uint64_t earliestRequestUs() const { return 0; }
    // When the request last sent went to the card.
    uint64_t lastSentUs() const { return sentUs_; }

private:
    void finish();
    // Runs `work` (reading the script, writing the report) and returns the
    // clock time it took: time the card spent on its own, which no request's
    // time-out may be charged with.
    template <class Work>
    static uint64_t ownWorkUs(Work work);

    const std::string mode_;
    const std::string reportPath_;
    const uint64_t timeoutUs_;
    bool started_ = false;
    bool done_ = false;
    bool inFlight_ = false;
    uint64_t sentUs_ = 0;
    uint64_t readyUs_ = 0;
    unsigned requests_ = 0;
    unsigned completions_ = 0;
    unsigned timeouts_ = 0;
    std::string reportText_;
};

}  // namespace cardsim

#endif
