// The platform clock as the C calls of quorusb/clock.h, which is how the
// BIOS library (and anyone outside this library) reaches it: the clock's C++
// interface stays internal.
#include "quorusb/clock.h"

#include "platform/clock.h"

extern "C" void QuorUsbSleepMs(uint32_t ms)
{
    quor::platform::sleepMs(ms);
}

extern "C" uint32_t QuorUsbTickMs(void)
{
    return quor::platform::tickMs();
}
