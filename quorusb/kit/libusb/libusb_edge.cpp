#include "kit/libusb/libusb_edge.h"

namespace quor::kit {

// `abortRequested` tells whether abort() asked for the cancellation; any
// other cancellation is a failure of the event loop, not the caller's wish.
TransferStatus statusFromTransfer(libusb_transfer_status status, bool abortRequested)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return TransferStatus::Completed;
    case LIBUSB_TRANSFER_TIMED_OUT: return TransferStatus::TimedOut;
    case LIBUSB_TRANSFER_STALL: return TransferStatus::Stalled;
    case LIBUSB_TRANSFER_CANCELLED: return abortRequested ? TransferStatus::Cancelled : TransferStatus::Failed;
    case LIBUSB_TRANSFER_NO_DEVICE: return TransferStatus::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return TransferStatus::Overflow;
    case LIBUSB_TRANSFER_ERROR: return TransferStatus::Failed;
    }
    return TransferStatus::Failed;
}

// A transfer that could not even be submitted.
TransferStatus statusFromSubmitError(int error)
{
    switch (error) {
    case LIBUSB_ERROR_NO_DEVICE: return TransferStatus::NoDevice;
    case LIBUSB_ERROR_PIPE: return TransferStatus::Stalled;
    case LIBUSB_ERROR_TIMEOUT: return TransferStatus::TimedOut;
    case LIBUSB_ERROR_OVERFLOW: return TransferStatus::Overflow;
    default: return TransferStatus::Failed;
    }
}

OpenError openErrorFrom(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return OpenError::None;
    case LIBUSB_ERROR_ACCESS: return OpenError::Access;
    case LIBUSB_ERROR_BUSY: return OpenError::Busy;
    // Gone between enumeration and open.
    case LIBUSB_ERROR_NO_DEVICE: return OpenError::Gone;
    case LIBUSB_ERROR_NOT_FOUND: return OpenError::NotFound;
    default: return OpenError::Failed;
    }
}

// kInfiniteTimeout waits without limit (libusb's 0); a request for 0 ms is
// not "no limit" for the kit, so it gets the smallest limit libusb has.
unsigned int libusbTimeout(uint32_t timeoutMs)
{
    if (timeoutMs == kInfiniteTimeout) return 0;
    if (timeoutMs == 0) return 1;
    return timeoutMs;
}

}  // namespace quor::kit
