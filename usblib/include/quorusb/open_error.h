// Why the latest open() or createHandle() of a device object failed, for
// programs that want to tell the user what to do about it.
#ifndef QUORUSB_OPEN_ERROR_H
#define QUORUSB_OPEN_ERROR_H

#include "quorusb/export.h"

#include <cstdint>

enum class QuorOpenError : uint8_t {
    None,          // the latest open succeeded (or none was tried)
    NoCard,        // no card with that number is present
    NoPermission,  // the operating system refused access (udev rule missing)
    Busy,          // another program holds the card
    Gone,          // the card went away between being found and being opened
    Failed,        // anything else (unreadable descriptors, no memory)
};

// A short English name: "none", "no card", "no permission", "busy", "gone", "failed".
QUORUSB_API const char* quorOpenErrorName(QuorOpenError error);

#endif
