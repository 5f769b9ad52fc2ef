// The kit's reasons for a failed open, as a program outside the library sees them.
#ifndef QUORUSB_KIT_OPEN_ERROR_H
#define QUORUSB_KIT_OPEN_ERROR_H

#include "kit/backend.h"
#include "quorusb/open_error.h"

namespace quor::kit {

QuorOpenError publicOpenError(OpenError error);

}  // namespace quor::kit

#endif
