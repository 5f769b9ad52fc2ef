/*
 * Carries single transfers from an endpoint to the Connection it points to. In both transfer()
 * methods `length` goes in as the size asked for and comes back as the bytes moved, also on
 * failure; only a Completed status returns true. ControlEndpoint first packs its request fields
 * into a setup packet.
 */
#include "kit/connection.h"
#include "quorusb/kit_device.h"

using quor::kit::Connection;
using quor::kit::SetupPacket;
using quor::kit::TransferStatus;

// Only the transfer type, the low two bits of bmAttributes, is kept: 0x0D becomes 0x01.
UsbEndpoint::UsbEndpoint(Connection* connection, const _USB_ENDPOINT_DESCRIPTOR& descriptor)
    : address(descriptor.bEndpointAddress),
      attributes(static_cast<uint8_t>(descriptor.bmAttributes & 0x03)),
      maxPacketSize(descriptor.wMaxPacketSize),
      interval(descriptor.bInterval),
      connection_(connection)
{
}

UsbEndpoint::~UsbEndpoint() = default;

bool UsbEndpoint::transfer(uint8_t* buffer, uint32_t& length)
{
    uint32_t moved = 0;
    TransferStatus status = TransferStatus::Failed;
    // An object made without a connection (a caller's own) has no card.
    if (connection_ && (buffer || length == 0)) status = connection_->transfer(address, attributes, buffer, length, timeOut, moved);
    length = moved;
    return status == TransferStatus::Completed;
}

void UsbEndpoint::abort()
{
    if (connection_) connection_->device().abort(address);
}

bool UsbEndpoint::resetPipe()
{
    return connection_ && connection_->device().resetPipe(address);
}

namespace {

// USB defines no descriptor for endpoint zero, so one is made up for the base constructor.
_USB_ENDPOINT_DESCRIPTOR endpointZero(uint16_t maxPacket0)
{
    _USB_ENDPOINT_DESCRIPTOR d{};
    d.bLength = 7;
    d.bDescriptorType = 5;
    d.bEndpointAddress = 0;
    d.bmAttributes = USB_ATTR_CONTROL;
    d.wMaxPacketSize = maxPacket0;
    return d;
}

}  // namespace

ControlEndpoint::ControlEndpoint(Connection* connection, uint16_t maxPacket0)
    : UsbEndpoint(connection, endpointZero(maxPacket0))
{
}

bool ControlEndpoint::transfer(uint8_t* buffer, uint32_t& length)
{
    // The setup packet's wLength has 16 bits: a longer data stage cannot be
    // expressed and is refused rather than cut.
    if (length > 0xFFFFu || (length != 0 && !buffer)) {
        length = 0;
        return false;
    }
    SetupPacket setup;
    // Direction goes to bit 7, type to bits 5 and 6, recipient to bits 0 to 4: direction 1,
    // reqType 2 and target 0 give 0x80 | 0x40 = 0xC0.
    setup.bmRequestType = static_cast<uint8_t>(((direction & 0x1) << 7) | ((reqType & 0x3) << 5) | (target & 0x1F));
    setup.bRequest = reqCode;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = static_cast<uint16_t>(length);
    uint32_t moved = 0;
    const TransferStatus status =
        connection_ ? connection_->control(setup, buffer, timeOut, moved) : TransferStatus::Failed;
    length = moved;
    return status == TransferStatus::Completed;
}
