// What DeviceInfo holds, read from a card the libusb backend has just
// claimed: every descriptor through standard requests, as the card gives it.
#include "kit/libusb/libusb_device_info.h"

#include "kit/standard_descriptors.h"
#include "kit/utf16.h"

#include <cstdio>
#include <vector>

namespace quor::kit {

namespace {

constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestTypeStandardDeviceIn = 0x80;

using namespace usb;

// Sends one GET_DESCRIPTOR request and cuts `out` to the bytes that arrived. A short answer still
// returns true, so a caller that needs the whole descriptor must compare the size itself.
bool readDescriptor(DeviceConnection& connection, uint8_t type, uint8_t index, uint16_t langId, uint16_t length,
                    std::vector<uint8_t>& out)
{
    SetupPacket setup;
    setup.bmRequestType = kRequestTypeStandardDeviceIn;
    setup.bRequest = kRequestGetDescriptor;
    // The type goes in the high byte and the index in the low one: string descriptor 2 is asked
    // for as 0x0302.
    setup.wValue = static_cast<uint16_t>((type << 8) | index);
    setup.wIndex = langId;
    setup.wLength = length;
    out.assign(length, 0);
    uint32_t moved = 0;
    if (connection.control(setup, out.data(), kStandardRequestTimeoutMs, moved) != TransferStatus::Completed)
        return false;
    out.resize(moved);
    return true;
}

// A card without the string (index 0) or one that refuses it gets an
// empty text: strings are informative, never a reason to fail the open.
std::u16string readString(DeviceConnection& connection, uint8_t index)
{
    // Index 0 must not be requested: the card would answer with its table of language IDs, which
    // would then be taken for text.
    if (index == 0) return {};
    std::vector<uint8_t> raw;
    // The largest size a string can have is asked for, and a shorter answer is normal, so the size
    // is not checked here.
    if (!readDescriptor(connection, kDescriptorTypeString, index, kLangIdEnglishUs, kStringDescriptorMaxSize, raw))
        return {};
    return textOfStringDescriptor(raw.data(), raw.size());
}

}  // namespace

// The device descriptor comes first because the configuration count and the string indices are
// taken from it. `info` should arrive with no configurations, since they are appended and their
// position serves as the index. After a false return it may be partly filled.
bool readCardInfo(DeviceConnection& connection, libusb_device_handle* handle, libusb_device* device,
                  DeviceInfo& info)
{
    // The full 18 bytes are required because the fixed offsets below, up to 17, are read without
    // further checks.
    if (!readDescriptor(connection, kDescriptorTypeDevice, 0, 0, kDeviceDescriptorSize, info.deviceDescriptor) ||
        info.deviceDescriptor.size() != kDeviceDescriptorSize)
        return false;

    const uint8_t configCount = info.deviceDescriptor[kDeviceOffsetNumConfigs];
    // Each configuration is read twice: its 9-byte header tells the total length, then the whole
    // block is read with that length.
    for (uint8_t index = 0; index < configCount; ++index) {
        std::vector<uint8_t> header;
        if (!readDescriptor(connection, kDescriptorTypeConfig, index, 0, kConfigHeaderSize, header) ||
            header.size() != kConfigHeaderSize)
            return false;
        // Low byte first: 0x20 followed by 0x01 gives 0x0120, or 288 bytes.
        const uint16_t total = static_cast<uint16_t>(header[kConfigOffsetTotalLength] |
                                                     (header[kConfigOffsetTotalLength + 1] << 8));
        std::vector<uint8_t> blob;
        // A total below the header size is refused, so the configuration value at offset 5 exists
        // in each stored block.
        if (total < kConfigHeaderSize || !readDescriptor(connection, kDescriptorTypeConfig, index, 0, total, blob) ||
            blob.size() != total)
            return false;
        info.configDescriptors.push_back(std::move(blob));
    }

    // libusb reports the configuration's value, not its position, so the blocks are searched for
    // it. If the query fails or nothing matches, activeConfigIndex stays as the caller set it.
    int active = 0;
    if (libusb_get_configuration(handle, &active) == LIBUSB_SUCCESS) {
        for (size_t i = 0; i < info.configDescriptors.size(); ++i)
            if (info.configDescriptors[i][kConfigOffsetConfigurationValue] == active)
                info.activeConfigIndex = static_cast<uint8_t>(i);
    }

    info.manufacturer = readString(connection, info.deviceDescriptor[kDeviceOffsetManufacturerIndex]);
    info.product = readString(connection, info.deviceDescriptor[kDeviceOffsetProductIndex]);
    info.serialNumber = readString(connection, info.deviceDescriptor[kDeviceOffsetSerialIndex]);

    info.busNumber = libusb_get_bus_number(device);
    info.deviceAddress = libusb_get_device_address(device);
    char path[32];
    // Bus 1, address 7 gives /dev/bus/usb/001/007. Both numbers have at most three digits, so the
    // path fits the buffer.
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", info.busNumber, info.deviceAddress);
    info.devicePath = path;
    info.deviceName = utf8FromUtf16(info.product);
    info.friendlyName = info.deviceName;

    // The "driver" here is libusb: major.minor.micro in bits 31..24,
    // 23..16 and 15..0.
    const libusb_version* version = libusb_get_version();
    // Version 1.2.3 would become 0x01020003; the masks keep each part from spilling into its
    // neighbour.
    info.driverVersion = (static_cast<uint32_t>(version->major & 0xFF) << 24) |
                         (static_cast<uint32_t>(version->minor & 0xFF) << 16) | (version->micro & 0xFFFF);
    return true;
}

}  // namespace quor::kit
