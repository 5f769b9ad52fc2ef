#include "usb_descriptors.h"

namespace cardsim::usb {

namespace {

void putLe16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::vector<uint8_t> deviceDescriptor(uint16_t vendor, uint16_t product)
{
    std::vector<uint8_t> d;
    d.reserve(kDeviceDescriptorLength);
    d.push_back(kDeviceDescriptorLength);
    d.push_back(kDeviceDescriptorType);
    putLe16(d, kUsbVersion);
    d.push_back(0);  // class: per interface
    d.push_back(0);
    d.push_back(0);
    d.push_back(kMaxPacket0);
    putLe16(d, vendor);
    putLe16(d, product);
    putLe16(d, kDeviceRelease);
    d.push_back(1);  // iManufacturer
    d.push_back(2);  // iProduct
    d.push_back(3);  // iSerialNumber
    d.push_back(1);  // one configuration
    return d;
}

std::vector<uint8_t> configDescriptor(const std::vector<EndpointSpec>& endpoints)
{
    const size_t total = kConfigDescriptorLength + kInterfaceDescriptorLength +
                         endpoints.size() * kEndpointDescriptorLength;
    std::vector<uint8_t> d;
    d.reserve(total);
    d.push_back(kConfigDescriptorLength);
    d.push_back(kConfigDescriptorType);
    putLe16(d, static_cast<uint16_t>(total));
    d.push_back(1);  // bNumInterfaces
    d.push_back(1);  // bConfigurationValue
    d.push_back(0);  // iConfiguration
    d.push_back(kBusPowered);
    d.push_back(kMaxPower2mA);

    d.push_back(kInterfaceDescriptorLength);
    d.push_back(kInterfaceDescriptorType);
    d.push_back(0);  // bInterfaceNumber
    d.push_back(0);  // bAlternateSetting
    d.push_back(static_cast<uint8_t>(endpoints.size()));
    d.push_back(kVendorSpecificClass);
    d.push_back(0);
    d.push_back(0);
    d.push_back(0);  // iInterface

    for (const EndpointSpec& ep : endpoints) {
        d.push_back(kEndpointDescriptorLength);
        d.push_back(kEndpointDescriptorType);
        d.push_back(ep.address);
        d.push_back(ep.attributes);
        putLe16(d, ep.maxPacket);
        d.push_back(ep.interval);
    }
    return d;
}

}  // namespace cardsim::usb
