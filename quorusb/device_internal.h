// Helpers the card operations of CQuorUSBDevice share.
#ifndef QUORUSB_DEVICE_INTERNAL_H
#define QUORUSB_DEVICE_INTERNAL_H

#include "QuorUsb.h"

namespace quor {

// The configuration endpoint, entry 4 of endpointList: bulk OUT 0x08, fed in
// 512-byte chunks by the FPGA stream and the PROM stream alike. The tail of a
// final partial chunk is 0xFF, the erased-cell value: the FPGA ignores it and
// a PROM's cells behind the data stay as the erase left them.
constexpr size_t kConfigEndpointEntry = 4;
constexpr uint8_t kConfigEndpointAddress = 0x08;
constexpr uint32_t kConfigChunkBytes = 512;
constexpr uint8_t kConfigChunkFill = 0xFF;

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
