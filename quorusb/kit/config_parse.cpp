// Configuration descriptor blob -> CCyUSBConfig. Standard USB 2.0 layout:
// a chain of descriptors, each starting with bLength and bDescriptorType.
//   configuration (type 2, 9 bytes): 2 wTotalLength LE, 4 bNumInterfaces,
//       5 bConfigurationValue, 6 iConfiguration, 7 bmAttributes, 8 MaxPower
//   interface (type 4, 9 bytes): 2 bInterfaceNumber, 3 bAlternateSetting,
//       4 bNumEndpoints, 5 class, 6 subclass, 7 protocol, 8 iInterface
//   endpoint (type 5, 7 bytes): 2 bEndpointAddress, 3 bmAttributes,
//       4 wMaxPacketSize LE, 6 bInterval
// Other descriptors (class-specific, interface association) are skipped.
#include "quorusb/kit_device.h"

namespace {

constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr size_t kConfigurationSize = 9;
constexpr size_t kInterfaceSize = 9;
constexpr size_t kEndpointSize = 7;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool CCyUSBConfig::parse(const uint8_t* blob, size_t size, CCyUSBConfig& out)
{
    if (!blob || size < kConfigurationSize || blob[0] < kConfigurationSize || blob[1] != kConfigurationType)
        return false;
    CCyUSBConfig config;
    auto& c = config.descriptor;
    c.bLength = blob[0];
    c.bDescriptorType = blob[1];
    c.wTotalLength = le16(blob + 2);
    c.bNumInterfaces = blob[4];
    c.bConfigurationValue = blob[5];
    c.iConfiguration = blob[6];
    c.bmAttributes = blob[7];
    c.MaxPower = blob[8];
    const size_t end = c.wTotalLength < size ? c.wTotalLength : size;

    for (size_t pos = blob[0]; pos + 2 <= end;) {
        const uint8_t length = blob[pos];
        if (length < 2 || pos + length > end) return false;
        const uint8_t* d = blob + pos;
        if (d[1] == kInterfaceType && length >= kInterfaceSize) {
            CCyUSBInterface setting;
            auto& i = setting.descriptor;
            i.bLength = d[0];
            i.bDescriptorType = d[1];
            i.bInterfaceNumber = d[2];
            i.bAlternateSetting = d[3];
            i.bNumEndpoints = d[4];
            i.bInterfaceClass = d[5];
            i.bInterfaceSubClass = d[6];
            i.bInterfaceProtocol = d[7];
            i.iInterface = d[8];
            config.interfaces.push_back(setting);
        } else if (d[1] == kEndpointType && length >= kEndpointSize) {
            if (config.interfaces.empty()) return false;
            _USB_ENDPOINT_DESCRIPTOR e{};
            e.bLength = d[0];
            e.bDescriptorType = d[1];
            e.bEndpointAddress = d[2];
            e.bmAttributes = d[3];
            e.wMaxPacketSize = le16(d + 4);
            e.bInterval = d[6];
            config.interfaces.back().endpoints.push_back(e);
        }
        pos += length;
    }
    out = std::move(config);
    return true;
}
