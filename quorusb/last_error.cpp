/*
 * Keeps one plain integer for all threads, 0 until first recorded.
 */
#include "last_error.h"

namespace quor {

namespace {
int32_t lastErrorValue = 0;
}

int32_t recordLastError(int32_t result)
{
    lastErrorValue = result;
    return result;
}

int32_t lastError()
{
    return lastErrorValue;
}

}  // namespace quor
