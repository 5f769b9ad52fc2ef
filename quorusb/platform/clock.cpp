/*
 * Supplies real and simulated time and picks which of them the process uses. clock() prefers the
 * clock given to setClock() and otherwise falls back to one chosen once from the environment. The
 * installed pointer is shared between threads: it is stored with release and loaded with acquire,
 * so a thread that sees the pointer also sees the object set up behind it.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quor::platform {

void RealClock::sleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RealClock::sleepUs(uint32_t us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

uint32_t RealClock::tickMs()
{
    using namespace std::chrono;
    // The steady clock ignores changes of the wall time. The cast keeps the low 32 bits, so
    // elapsed time has to be taken by unsigned subtraction.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t RealClock::nowUs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void VirtualClock::sleepMs(uint32_t ms)
{
    sleeps_.fetch_add(1);
    sleptMs_.fetch_add(ms);
    // Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
    advanceUs(static_cast<uint64_t>(ms) * 1000u);
}

uint32_t VirtualClock::tickMs()
{
    return static_cast<uint32_t>(now_.load() / 1000u);
}

namespace {

std::atomic<Clock*> installed{nullptr};

Clock& environmentClock()
{
    // Both live for the whole process; never destroyed so that threads and
    // static destructors may still read the time at exit.
    static Clock* chosen = [] () -> Clock* {
        const char* which = std::getenv("QUORUSB_CLOCK");
        if (which && std::strcmp(which, "virtual") == 0) return new VirtualClock();
        return new RealClock();
    }();
    return *chosen;
}

}  // namespace

Clock& clock()
{
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : environmentClock();
}

void setClock(Clock* c)
{
    installed.store(c, std::memory_order_release);
}

}  // namespace quor::platform
