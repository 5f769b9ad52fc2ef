#include "emulated_card.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quor::usbfs {

using kit::SetupPacket;
using kit::TransferStatus;

namespace {

// What the emulated kernel offers: with these, libusb sends every transfer
// as one URB, whatever its size.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeStandard = 0x00;
constexpr uint8_t kRequestGetStatus = 0x00;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestGetConfiguration = 0x08;
constexpr uint8_t kRequestGetInterface = 0x0A;

constexpr uint8_t kDescriptorTypeDevice = 0x01;
constexpr uint8_t kDescriptorTypeConfig = 0x02;
constexpr uint8_t kDescriptorTypeString = 0x03;
constexpr uint16_t kLangIdEnglishUs = 0x0409;

constexpr size_t kDeviceOffsetManufacturerString = 14;
constexpr size_t kDeviceOffsetProductString = 15;
constexpr size_t kDeviceOffsetSerialString = 16;
constexpr size_t kConfigOffsetValue = 5;

}  // namespace

gboolean EmulatedCard::State::handle(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    dropVanishedClients();

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!caps) { fail(client, EFAULT); return TRUE; }
        std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        succeed(client);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        std::unique_lock<std::mutex> lock(mutex);
        // The kernel's claimintf (drivers/usb/core/devio.c) finds no
        // interface of that number in the active configuration, none
        // at all while the device is unconfigured: ENOENT.
        const int error = unplugged ? ENODEV : unconfigured ? ENOENT : claimedElsewhere ? EBUSY : 0;
        lock.unlock();
        error ? fail(client, error) : succeed(client);
        return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE:
        isUnplugged() ? fail(client, ENODEV) : succeed(client);
        return TRUE;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver is ever bound to the card.
        fail(client, isUnplugged() ? ENODEV : ENODATA);
        return TRUE;
    case USBDEVFS_SETINTERFACE: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
        if (!d) { fail(client, EFAULT); return TRUE; }
        usbdevfs_setinterface set{};
        std::memcpy(&set, d->data, sizeof set);
        if (isUnplugged()) { fail(client, ENODEV); return TRUE; }
        model->setAltSetting(static_cast<uint8_t>(set.altsetting)) ? succeed(client) : fail(client, EINVAL);
        return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        if (!d) { fail(client, EFAULT); return TRUE; }
        unsigned int endpoint = 0;
        std::memcpy(&endpoint, d->data, sizeof endpoint);
        if (isUnplugged()) { fail(client, ENODEV); return TRUE; }
        noteClearHalt(static_cast<uint8_t>(endpoint));
        model->resetPipe(static_cast<uint8_t>(endpoint)) ? succeed(client) : fail(client, EIO);
        return TRUE;
    }
    case USBDEVFS_RESET:
        if (isUnplugged()) { fail(client, ENODEV); return TRUE; }
        model->reset() ? succeed(client) : fail(client, EIO);
        return TRUE;
    case USBDEVFS_SUBMITURB: submit(client, arg); return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap(client, arg); return TRUE;
    case USBDEVFS_DISCARDURB: discard(client, arg); return TRUE;
    default: fail(client, ENOTTY); return TRUE;
    }
}

// CLEAR_HALT sends CLEAR_FEATURE(ENDPOINT_HALT), which starts the card's
// data toggle afresh, and then resets the host's side of the endpoint.
// The kernel's xHCI driver refuses that reset while transfers are queued
// on the endpoint (drivers/usb/host/xhci.c, xhci_endpoint_reset: "EP not
// empty, refuse reset"): the host's toggle stays as it was, and the
// card's next packet on that endpoint, sent with the fresh toggle, is
// taken for a repeat and dropped. It is always dropped here, the stricter
// of the two outcomes the toggle's state gives on a real bus.
void EmulatedCard::State::noteClearHalt(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    const bool busy = std::any_of(live.begin(), live.end(), [&](const UrbPtr& u) {
        return u->type != USBDEVFS_URB_TYPE_CONTROL && u->endpoint == endpoint;
    });
    if (busy && (endpoint & kDirectionIn)) toggleOutOfStep.insert(endpoint);
    if (busy) ++refusedEndpointResets;
}

// Standard requests that a USB device controller answers from its own
// record; false for those that go to the model.
bool EmulatedCard::State::answerStandard(Urb& urb, uint32_t& moved, TransferStatus& status)
{
    const SetupPacket& s = urb.setup;
    if ((s.bmRequestType & kRequestTypeMask) != kRequestTypeStandard || !(s.bmRequestType & kDirectionIn))
        return false;
    std::vector<uint8_t> reply;
    switch (s.bRequest) {
    case kRequestGetDescriptor: reply = descriptor(static_cast<uint8_t>(s.wValue >> 8), s.wValue & 0xFF); break;
    case kRequestGetConfiguration: reply = {activeConfigValue()}; break;
    case kRequestGetInterface: {
        const int alt = model->currentAltSetting();
        if (alt >= 0) reply = {static_cast<uint8_t>(alt)};
        break;
    }
    case kRequestGetStatus: reply = {0, 0}; break;
    default: return false;
    }
    if (reply.empty()) {
        status = TransferStatus::Stalled;
        return true;
    }
    moved = static_cast<uint32_t>(std::min(reply.size(), urb.payload.size()));
    std::copy(reply.begin(), reply.begin() + moved, urb.payload.begin());
    status = TransferStatus::Completed;
    return true;
}

uint8_t EmulatedCard::State::activeConfigValue() const
{
    const size_t index = info.activeConfigIndex < info.configDescriptors.size() ? info.activeConfigIndex : 0;
    return info.configDescriptors.empty() ? 0 : info.configDescriptors[index][kConfigOffsetValue];
}

std::vector<uint8_t> EmulatedCard::State::descriptor(uint8_t type, uint8_t index) const
{
    if (type == kDescriptorTypeDevice && index == 0) return info.deviceDescriptor;
    if (type == kDescriptorTypeConfig)
        return index < info.configDescriptors.size() ? info.configDescriptors[index] : std::vector<uint8_t>{};
    if (type != kDescriptorTypeString) return {};
    if (index == 0)
        return {4, kDescriptorTypeString, kLangIdEnglishUs & 0xFF, kLangIdEnglishUs >> 8};
    const std::u16string* text = nullptr;
    if (index == info.deviceDescriptor[kDeviceOffsetManufacturerString]) text = &info.manufacturer;
    else if (index == info.deviceDescriptor[kDeviceOffsetProductString]) text = &info.product;
    else if (index == info.deviceDescriptor[kDeviceOffsetSerialString]) text = &info.serialNumber;
    if (!text) return {};
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * text->size()), kDescriptorTypeString};
    for (char16_t c : *text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

}  // namespace quor::usbfs
