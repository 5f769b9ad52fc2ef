// The one platform clock: every sleep and every read of the millisecond tick
// in the system goes through here, so that tests can swap in a virtual clock
// and stay fast and exact about counts and time-outs.
//
// QUORUSB_CLOCK=virtual selects the virtual clock for a whole process; the
// default is the real clock.
#ifndef QUORUSB_PLATFORM_CLOCK_H
#define QUORUSB_PLATFORM_CLOCK_H

#include <atomic>
#include <cstdint>

namespace quor::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleepMs(uint32_t ms) = 0;
    // 32-bit millisecond tick; wraps after about 49.7 days.
    virtual uint32_t tickMs() = 0;
    // Microseconds for time stamps (wall time on the real clock).
    virtual uint64_t nowUs() = 0;
    // Called by simulated hardware for each bus transfer it carries out; a
    // virtual clock charges the bus time, the real clock ignores it.
    virtual void chargeBusTransfer() {}
    // Called by simulated hardware for bus time it works out itself (a
    // transfer queued behind others); a virtual clock advances by it.
    virtual void chargeBusTimeUs(uint64_t) {}
    virtual bool isVirtual() const { return false; }
    // A sleep shorter than a millisecond (simulated hardware pacing itself
    // like the real thing); by default a whole millisecond.
    virtual void sleepUs(uint32_t us) { sleepMs((us + 999) / 1000); }
};

class RealClock final : public Clock {
public:
    void sleepMs(uint32_t ms) override;
    uint32_t tickMs() override;
    uint64_t nowUs() override;
    void sleepUs(uint32_t us) override;
};

// Time moves only when someone sleeps, charges a bus transfer, or advances it.
// Thread-safe: simulated hardware may charge from another thread.
class VirtualClock final : public Clock {
public:
    static constexpr uint32_t kDefaultBusTransferCostUs = 125;  // one microframe

    explicit VirtualClock(uint64_t startUs = 0) : now_(startUs) {}

    void sleepMs(uint32_t ms) override;
    uint32_t tickMs() override;
    uint64_t nowUs() override { return now_.load(); }
    void chargeBusTransfer() override { advanceUs(busCostUs_.load()); }
    void chargeBusTimeUs(uint64_t us) override { advanceUs(us); }
    bool isVirtual() const override { return true; }
    void sleepUs(uint32_t us) override { advanceUs(us); }

    void advanceUs(uint64_t us) { now_.fetch_add(us); }
    void setNowUs(uint64_t us) { now_.store(us); }
    void setBusTransferCostUs(uint32_t us) { busCostUs_.store(us); }
    uint32_t busTransferCostUs() const { return busCostUs_.load(); }

    uint64_t sleepCount() const { return sleeps_.load(); }
    uint64_t sleptMs() const { return sleptMs_.load(); }

private:
    std::atomic<uint64_t> now_;
    std::atomic<uint32_t> busCostUs_{kDefaultBusTransferCostUs};
    std::atomic<uint64_t> sleeps_{0};
    std::atomic<uint64_t> sleptMs_{0};
};

// The process's clock: chosen from QUORUSB_CLOCK on first use unless set.
Clock& clock();

// Installs `c` as the process clock (null restores the environment's choice).
// The caller keeps ownership and keeps `c` alive while installed.
void setClock(Clock* c);

// How a module that cannot link this one (the simulated card's library) is
// handed the process's clock: a function it calls for each use, so that a
// clock installed later with setClock() reaches it too.
using ClockSource = Clock& (*)();

// Shorthands for the common calls.
inline void sleepMs(uint32_t ms) { clock().sleepMs(ms); }
inline uint32_t tickMs() { return clock().tickMs(); }

}  // namespace quor::platform

#endif
