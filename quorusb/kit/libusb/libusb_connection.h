// A card opened through libusb: the card's interface claimed, what
// DeviceInfo holds read from it, and the kit's transfers carried to it.
#ifndef QUORUSB_KIT_LIBUSB_LIBUSB_CONNECTION_H
#define QUORUSB_KIT_LIBUSB_LIBUSB_CONNECTION_H

#include "kit/backend.h"
#include "kit/libusb/libusb_edge.h"

#include <memory>

namespace quor::kit {

// Opens `device` of `context`'s list; null, with `error` telling why, when
// the open, the claim or reading the card's descriptors fails.
std::unique_ptr<DeviceConnection> openLibusbConnection(std::shared_ptr<UsbContext> context, libusb_device* device,
                                                       OpenError& error);

}  // namespace quor::kit

#endif
