// What DeviceInfo holds, read from a card the libusb backend has just
// claimed: its descriptors and strings as the card gives them, and where it
// sits on the bus.
#ifndef QUORUSB_KIT_LIBUSB_LIBUSB_DEVICE_INFO_H
#define QUORUSB_KIT_LIBUSB_LIBUSB_DEVICE_INFO_H

#include "kit/backend.h"

#include <libusb.h>

namespace quor::kit {

// Reads through `connection` (the claimed card of `handle`, `device`); false
// when a descriptor cannot be read whole. A missing or refused string is
// left empty.
bool readCardInfo(DeviceConnection& connection, libusb_device_handle* handle, libusb_device* device,
                  DeviceInfo& info);

}  // namespace quor::kit

#endif
