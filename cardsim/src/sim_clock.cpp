#include "sim_clock.h"

#include <atomic>

namespace cardsim {

namespace {
std::atomic<quor::platform::ClockSource> handed{nullptr};
}  // namespace

quor::platform::Clock& clock()
{
    const quor::platform::ClockSource source = handed.load(std::memory_order_acquire);
    // This library's own copy of the platform clock, used only until a
    // loader hands the process's clock over.
    return source ? source() : quor::platform::clock();
}

void useClockSource(quor::platform::ClockSource source)
{
    if (source) handed.store(source, std::memory_order_release);
}

}  // namespace cardsim
