// The edge between the kit and libusb: every libusb code is translated here
// and nowhere else; and the libusb context that the backend and its open
// connections share.
#ifndef QUORUSB_KIT_LIBUSB_LIBUSB_EDGE_H
#define QUORUSB_KIT_LIBUSB_LIBUSB_EDGE_H

#include "kit/backend.h"

#include <libusb.h>

namespace quor::kit {

// `abortRequested` tells whether abort() asked for the cancellation; any
// other cancellation is a failure of the event loop, not the caller's wish.
TransferStatus statusFromTransfer(libusb_transfer_status status, bool abortRequested);

// A transfer that could not even be submitted.
TransferStatus statusFromSubmitError(int error);

OpenError openErrorFrom(int error);

// The card's interface, the one the connection claims.
constexpr uint8_t kLibusbCardInterface = 0;

// kInfiniteTimeout waits without limit (libusb's 0); a request for 0 ms is
// not "no limit" for the kit, so it gets the smallest limit libusb has.
unsigned int libusbTimeout(uint32_t timeoutMs);

// One libusb context, shared by the backend and its open connections, so that
// a connection that outlives its backend still has a live context.
class UsbContext {
public:
    UsbContext()
    {
        if (libusb_init(&ctx_) != LIBUSB_SUCCESS) ctx_ = nullptr;
    }
    ~UsbContext()
    {
        if (ctx_) libusb_exit(ctx_);
    }
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;

    libusb_context* get() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
};

}  // namespace quor::kit

#endif
