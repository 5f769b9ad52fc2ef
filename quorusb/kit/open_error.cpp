/*
 * Translates the kit's internal open error into the public one, case by case, and gives each
 * public error a fixed lower-case text.
 */
#include "kit/open_error.h"

namespace quor::kit {

QuorOpenError publicOpenError(OpenError error)
{
    switch (error) {
    case OpenError::None: return QuorOpenError::None;
    case OpenError::NotFound: return QuorOpenError::NoCard;
    case OpenError::Access: return QuorOpenError::NoPermission;
    case OpenError::Busy: return QuorOpenError::Busy;
    case OpenError::Gone: return QuorOpenError::Gone;
    case OpenError::Failed: return QuorOpenError::Failed;
    }
    // Reached only by a value outside the enumeration, which counts as a general failure.
    return QuorOpenError::Failed;
}

}  // namespace quor::kit

// Returns a string literal, so the caller never frees it and never gets null.
const char* quorOpenErrorName(QuorOpenError error)
{
    switch (error) {
    case QuorOpenError::None: return "none";
    case QuorOpenError::NoCard: return "no card";
    case QuorOpenError::NoPermission: return "no permission";
    case QuorOpenError::Busy: return "busy";
    case QuorOpenError::Gone: return "gone";
    case QuorOpenError::Failed: return "failed";
    }
    return "failed";
}
