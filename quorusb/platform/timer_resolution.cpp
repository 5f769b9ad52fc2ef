/*
 * Asks Windows for a 1 ms timer period for as long as an object lives, and does nothing elsewhere.
 */
#include "platform/timer_resolution.h"

#if defined(_WIN32)
#include <windows.h>
#include <timeapi.h>
#endif

namespace quor::platform {

#if defined(_WIN32)

namespace {
constexpr UINT kFineTimerMs = 1;
}  // namespace

FineTimerHold::FineTimerHold() : held_(timeBeginPeriod(kFineTimerMs) == TIMERR_NOERROR) {}

FineTimerHold::~FineTimerHold()
{
    // Each successful timeBeginPeriod needs one timeEndPeriod with the same value; a refused
    // request must not be ended.
    if (held_) timeEndPeriod(kFineTimerMs);
}

#else

FineTimerHold::FineTimerHold() = default;
FineTimerHold::~FineTimerHold() = default;

#endif

}  // namespace quor::platform
