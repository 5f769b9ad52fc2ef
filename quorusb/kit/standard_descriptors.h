// The standard USB descriptors as the backends read them from a card: their
// types, the fields the kit looks at, and the text of a string descriptor.
#ifndef QUORUSB_KIT_STANDARD_DESCRIPTORS_H
#define QUORUSB_KIT_STANDARD_DESCRIPTORS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quor::kit::usb {

constexpr uint8_t kDescriptorTypeDevice = 0x01;
constexpr uint8_t kDescriptorTypeConfig = 0x02;
constexpr uint8_t kDescriptorTypeString = 0x03;
constexpr uint16_t kLangIdEnglishUs = 0x0409;

constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kDeviceOffsetVendor = 8;             // 16 bits, little-endian
constexpr size_t kDeviceOffsetProduct = 10;           // 16 bits, little-endian
constexpr size_t kDeviceOffsetManufacturerIndex = 14;
constexpr size_t kDeviceOffsetProductIndex = 15;
constexpr size_t kDeviceOffsetSerialIndex = 16;
constexpr size_t kDeviceOffsetNumConfigs = 17;

constexpr size_t kConfigHeaderSize = 9;
constexpr size_t kConfigOffsetTotalLength = 2;        // 16 bits, little-endian
constexpr size_t kConfigOffsetConfigurationValue = 5;

constexpr size_t kStringHeaderSize = 2;               // bLength, bDescriptorType
constexpr uint16_t kStringDescriptorMaxSize = 255;

// Standard requests are answered by the USB controller within milliseconds;
// a card that takes a second is broken.
constexpr uint32_t kStandardRequestTimeoutMs = 1000;

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The text of a string descriptor of `size` bytes received (UTF-16LE after
// the header, bLength bounding it); empty when it is not one.
inline std::u16string textOfStringDescriptor(const uint8_t* raw, size_t size)
{
    if (size < kStringHeaderSize || raw[1] != kDescriptorTypeString) return {};
    const size_t end = std::min<size_t>(raw[0], size);
    std::u16string text;
    for (size_t i = kStringHeaderSize; i + 1 < end; i += 2)
        text += static_cast<char16_t>(raw[i] | (raw[i + 1] << 8));
    return text;
}

}  // namespace quor::kit::usb

#endif
