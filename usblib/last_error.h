// lastError: the library-wide result that multi-step card operations leave
// behind (the result of their last request). Unsynchronised, like the rest of
// the library's shared state.
#ifndef QUORUSB_LAST_ERROR_H
#define QUORUSB_LAST_ERROR_H

#include "quorusb/export.h"

#include <cstdint>

namespace quor {

// Stores `result` in lastError and hands it back.
int32_t recordLastError(int32_t result);

// Reads lastError. Exported for the project's own tests only.
int32_t lastError();

}  // namespace quor

#endif
