// The BIOS library's platform clock is the card library's: it keeps time by
// QuorUsbSleepMs/QuorUsbTickMs, so that with QUORUSB_CLOCK=virtual the BIOS
// and the simulated card behind the card library run on one clock. Only the
// shared library has this file; the project's tests link the BIOS and the
// card library from archives into one program, with the one clock built in.
#include "platform/clock.h"
#include "quorusb/clock.h"

namespace quor::platform {

namespace {

class CardLibraryClock final : public Clock {
public:
    void sleepMs(uint32_t ms) override { QuorUsbSleepMs(ms); }
    uint32_t tickMs() override { return QuorUsbTickMs(); }
    // The BIOS reads no time stamps; the tick's resolution serves.
    uint64_t nowUs() override { return static_cast<uint64_t>(QuorUsbTickMs()) * 1000u; }
};

}  // namespace

Clock& clock()
{
    static CardLibraryClock theClock;
    return theClock;
}

}  // namespace quor::platform
