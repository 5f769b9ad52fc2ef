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

// Reads lastError. Reached by the project's own tests through the static archive.
int32_t lastError();

}  // namespace quor

#endif
