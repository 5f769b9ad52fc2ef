// The card's standard USB descriptors, built byte by byte (little-endian
// multi-byte fields, as on the wire).
//
// Device descriptor (18 bytes):
//   0 bLength 18 | 1 bDescriptorType 1 | 2 bcdUSB 0x0200 | 4 class 0 | 5 subclass 0
//   6 protocol 0 | 7 bMaxPacketSize0 64 | 8 idVendor | 10 idProduct | 12 bcdDevice
//   14 iManufacturer 1 | 15 iProduct 2 | 16 iSerialNumber 3 | 17 bNumConfigurations 1
// Configuration blob: configuration (9) + interface (9) + one endpoint
// descriptor (7) per endpoint, in layout order.
#ifndef CARDSIM_USB_DESCRIPTORS_H
#define CARDSIM_USB_DESCRIPTORS_H

#include "cardsim/sim_card.h"

#include <cstdint>
#include <vector>

namespace cardsim::usb {

constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigDescriptorType = 2;
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr uint8_t kDeviceDescriptorLength = 18;
constexpr uint8_t kConfigDescriptorLength = 9;
constexpr uint8_t kInterfaceDescriptorLength = 9;
constexpr uint8_t kEndpointDescriptorLength = 7;
constexpr uint16_t kUsbVersion = 0x0200;
constexpr uint8_t kMaxPacket0 = 64;
constexpr uint16_t kDeviceRelease = 0x0100;
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr uint8_t kBusPowered = 0x80;
constexpr uint8_t kMaxPower2mA = 250;  // 500 mA

std::vector<uint8_t> deviceDescriptor(uint16_t vendor, uint16_t product);
std::vector<uint8_t> configDescriptor(const std::vector<EndpointSpec>& endpoints);

}  // namespace cardsim::usb

#endif
