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
constexpr uint8_t kDescriptorTypeInterface = 0x04;
constexpr uint8_t kDescriptorTypeEndpoint = 0x05;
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
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++ioctls;
    }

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
        // Both begin with the interface's number.
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        if (!d) { fail(client, EFAULT); return TRUE; }
        unsigned int interface = 0;
        std::memcpy(&interface, d->data, sizeof interface);
        std::unique_lock<std::mutex> lock(mutex);
        const int error = unplugged ? ENODEV : claimLocked(client, interface);
        lock.unlock();
        error ? fail(client, error) : succeed(client);
        return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        if (!d) { fail(client, EFAULT); return TRUE; }
        unsigned int interface = 0;
        std::memcpy(&interface, d->data, sizeof interface);
        std::vector<uint8_t> running;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto claim = claims.find(interface);
            // The kernel's releaseintf: an interface this file does not
            // hold is EINVAL. Releasing unbinds usbfs from it
            // (usb_unbind_interface in drivers/usb/core/driver.c), which
            // ends the URBs of its endpoints first: usb_disable_interface.
            if (unplugged) error = ENODEV;
            else if (claim == claims.end() || claim->second != client) error = EINVAL;
            else {
                g_object_unref(claim->second);
                claims.erase(claim);
                const std::vector<uint8_t> endpoints = endpointsOf(interface);
                running = killLocked([&](const Urb& u) { return isOneOf(u, endpoints); });
            }
        }
        for (uint8_t endpoint : running) model->abort(endpoint);
        error ? fail(client, error) : succeed(client);
        return TRUE;
    }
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
        std::vector<uint8_t> running;
        int error = 0;
        {
            // The kernel's proc_setintf (drivers/usb/core/devio.c): the
            // interface is claimed on the way (checkintf), then this file's
            // URBs on its endpoints are killed (destroy_async_on_interface,
            // usb_kill_urb: -ENOENT) before the new setting is selected.
            std::lock_guard<std::mutex> lock(mutex);
            error = unplugged ? ENODEV : claimLocked(client, set.interface);
            if (!error) {
                const std::vector<uint8_t> endpoints = endpointsOf(set.interface);
                running = killLocked(
                    [&](const Urb& u) { return u.client == client && isOneOf(u, endpoints); }, -ENOENT);
            }
        }
        for (uint8_t endpoint : running) model->abort(endpoint);
        if (error) { fail(client, error); return TRUE; }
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
    case USBDEVFS_RESET: {
        // The kernel's usb_reset_device (drivers/usb/core/hub.c): usbfs has
        // no pre_reset, so it is unbound from every interface
        // (usb_forced_unbind_intf), which ends the URBs of their endpoints
        // (usb_disable_interface: -ESHUTDOWN); the port reset then
        // reinitialises endpoint 0, flushing what was queued there too.
        // usbfs does not bind again (its probe refuses every interface): the
        // claims are gone. A card that comes back as another device is
        // logically disconnected (usb_reset_and_verify_device:
        // re_enumerate): ENODEV, and the node is dead.
        std::vector<uint8_t> running;
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (unplugged) { fail(client, ENODEV); return TRUE; }
            running = killLocked([](const Urb&) { return true; });
            for (auto& claim : claims) g_object_unref(claim.second);
            claims.clear();
            if (takenOnReset) claimedElsewhere = true;
            gone = reenumeratesOnReset;
            if (gone) unplugged = true;
        }
        for (uint8_t endpoint : running) model->abort(endpoint);
        if (gone) { fail(client, ENODEV); return TRUE; }
        model->reset() ? succeed(client) : fail(client, EIO);
        return TRUE;
    }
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

// The kernel's claimintf (drivers/usb/core/devio.c): a file that holds the
// interface already gets it again; one the active configuration does not
// have (none at all while the device is unconfigured) is ENOENT; one bound
// to another driver or held through another file of the node, of this
// process or another (usb_driver_claim_interface), is EBUSY.
int EmulatedCard::State::claimLocked(UMockdevIoctlClient* client, unsigned interface)
{
    auto claim = claims.find(interface);
    if (claim != claims.end()) return claim->second == client ? 0 : EBUSY;
    if (unconfigured || !hasInterface(interface)) return ENOENT;
    if (claimedElsewhere) return EBUSY;
    claims[interface] = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    return 0;
}

namespace {

// Walks the active configuration: calls `visit` with each interface
// descriptor's number (and -1), and with the addresses of its endpoints.
template <class Visit>
void walkActiveConfig(const kit::DeviceInfo& info, Visit visit)
{
    if (info.configDescriptors.empty()) return;
    const size_t index = info.activeConfigIndex < info.configDescriptors.size() ? info.activeConfigIndex : 0;
    const std::vector<uint8_t>& blob = info.configDescriptors[index];
    int interface = -1;
    for (size_t i = 0; i + 3 <= blob.size() && blob[i] >= 3; i += blob[i]) {
        if (blob[i + 1] == kDescriptorTypeInterface) {
            interface = blob[i + 2];
            visit(interface, -1);
        } else if (blob[i + 1] == kDescriptorTypeEndpoint && interface >= 0) {
            visit(interface, static_cast<int>(blob[i + 2]));
        }
    }
}

}  // namespace

bool EmulatedCard::State::hasInterface(unsigned interface) const
{
    bool found = false;
    walkActiveConfig(info, [&](int number, int) { found = found || number == static_cast<int>(interface); });
    return found;
}

int EmulatedCard::State::interfaceOf(uint8_t endpoint) const
{
    int found = -1;
    walkActiveConfig(info, [&](int number, int address) {
        if (address == endpoint) found = number;
    });
    return found;
}

std::vector<uint8_t> EmulatedCard::State::endpointsOf(unsigned interface) const
{
    std::vector<uint8_t> endpoints;
    walkActiveConfig(info, [&](int number, int address) {
        if (number == static_cast<int>(interface) && address >= 0) endpoints.push_back(static_cast<uint8_t>(address));
    });
    return endpoints;
}

bool EmulatedCard::State::isOneOf(const Urb& urb, const std::vector<uint8_t>& endpoints)
{
    return urb.type != USBDEVFS_URB_TYPE_CONTROL &&
           std::find(endpoints.begin(), endpoints.end(), urb.endpoint) != endpoints.end();
}

}  // namespace quor::usbfs
