/** @file quorusb/open_error.h
 * Why the latest open() or createHandle() of a device object failed, for
 * programs that want to tell the user what to do about it. */
#ifndef QUORUSB_OPEN_ERROR_H
#define QUORUSB_OPEN_ERROR_H

#include "quorusb/export.h"

#include <cstdint>

/** Why the latest CCyUSBDevice::open() or createHandle() failed
 * (CCyUSBDevice::lastOpenError()). */
enum class QuorOpenError : uint8_t {
    None,          ///< the latest open succeeded (or none was tried)
    NoCard,        ///< no card with that number is present
    NoPermission,  ///< the operating system refused access (udev rule or WinUSB driver missing)
    Busy,          ///< another program, or another connection of this one, holds the card
    Gone,          ///< the card went away between being found and being opened
    Failed,        ///< anything else (unreadable descriptors, no memory)
};

/** A short English name of an open error.
 * @param error the error.
 * @return "none", "no card", "no permission", "busy", "gone" or "failed"; a
 *         static string.
 * @threadsany */
QUORUSB_API const char* quorOpenErrorName(QuorOpenError error);

#endif
