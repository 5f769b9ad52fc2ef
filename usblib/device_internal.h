// Helpers the card operations of CQuorUSBDevice share.
#ifndef QUORUSB_DEVICE_INTERNAL_H
#define QUORUSB_DEVICE_INTERNAL_H

#include "QuorUsb.h"

namespace quor {

// The bulk endpoint at `position` of `list` when it has `address`; null when
// the entry is missing or of another type or address.
inline UsbEndpoint* bulkEndpointAt(const std::vector<UsbEndpoint*>& list, size_t position, uint8_t address)
{
    if (position >= list.size()) return nullptr;
    UsbEndpoint* ep = list[position];
    return (ep && ep->attributes == USB_ATTR_BULK && ep->address == address) ? ep : nullptr;
}

}  // namespace quor

#endif
