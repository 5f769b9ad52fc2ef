// The real backend: cards reached through libusb-1.0 (Linux usbfs).
//
// Recognition: Linux has no device interface GUIDs, so a card counts under a
// GUID when its (vendor ID, product ID) is in usbIdsFor(guid) and it has the
// card's vendor-specific interface with the card's endpoints: the default IDs
// are shared test IDs, and another device that carries them is left alone
// (never opened, claimed or detached from its driver; it is not counted).
// Cards are numbered in the order of bus number, port path and address, so
// that the numbering does not depend on the order libusb happened to
// discover them.
//
// Opening a card and carrying its transfers: libusb_connection.*.
#include "kit/libusb/libusb_backend.h"

#include "device_internal.h"
#include "kit/libusb/libusb_connection.h"
#include "kit/standard_descriptors.h"
#include "kit/usb_ids.h"
#include "kit/utf16.h"
#include "registers/register_command.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quor::kit {

namespace {

using namespace usb;

bool hasEndpoint(const libusb_interface_descriptor& setting, uint8_t address, uint8_t type)
{
    for (uint8_t i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = setting.endpoint[i];
        if (ep.bEndpointAddress == address && (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == type) return true;
    }
    return false;
}

bool hasInterruptIn(const libusb_interface_descriptor& setting)
{
    for (uint8_t i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = setting.endpoint[i];
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) &&
            (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            return true;
    }
    return false;
}

// The card's interface: vendor-specific, with the register endpoints, the
// configuration stream's endpoint and an interrupt endpoint for the
// listener. Read from the descriptors libusb keeps (from sysfs on Linux):
// no request reaches the device. A device without a configuration set is
// judged by its first one, so that a card not yet configured is still found
// (and its open fails at the claim).
bool hasTheCardsInterface(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
        return false;
    bool card = false;
    for (uint8_t i = 0; i < config->bNumInterfaces && !card; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int alt = 0; alt < interface.num_altsetting && !card; ++alt) {
            const libusb_interface_descriptor& setting = interface.altsetting[alt];
            card = setting.bInterfaceNumber == kLibusbCardInterface &&
                   setting.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC &&
                   hasEndpoint(setting, regcmd::kReplyEndpoint, LIBUSB_TRANSFER_TYPE_BULK) &&
                   hasEndpoint(setting, regcmd::kCommandEndpoint, LIBUSB_TRANSFER_TYPE_BULK) &&
                   hasEndpoint(setting, kConfigEndpointAddress, LIBUSB_TRANSFER_TYPE_BULK) && hasInterruptIn(setting);
        }
    }
    libusb_free_config_descriptor(config);
    return card;
}

class LibusbBackend final : public Backend {
public:
    LibusbBackend() : context_(std::make_shared<UsbContext>()) {}

    const char* name() const override { return "libusb"; }

    unsigned deviceCount(const GUID& interfaceGuid) override
    {
        DeviceList list(context_->get());
        return static_cast<unsigned>(list.matching(usbIdsFor(interfaceGuid)).size());
    }

    std::unique_ptr<DeviceConnection> open(const GUID& interfaceGuid, unsigned index, OpenError& error) override
    {
        error = OpenError::NotFound;
        DeviceList list(context_->get());
        const std::vector<libusb_device*> cards = list.matching(usbIdsFor(interfaceGuid));
        if (index >= cards.size()) return nullptr;

        return openLibusbConnection(context_, cards[index], error);
    }

    // IDs, bus and address come from libusb's cached descriptors; only the
    // strings need the card, which is opened without claiming its interface
    // (standard GET_DESCRIPTOR requests to the device are served to any
    // holder of the device file, beside a program that has it claimed).
    std::vector<DeviceSummary> list(const GUID& interfaceGuid) override
    {
        DeviceList list(context_->get());
        std::vector<DeviceSummary> out;
        for (libusb_device* device : list.matching(usbIdsFor(interfaceGuid))) {
            DeviceSummary s;
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(device, &d) == LIBUSB_SUCCESS) {
                s.vendorId = d.idVendor;
                s.productId = d.idProduct;
            }
            s.busNumber = libusb_get_bus_number(device);
            s.deviceAddress = libusb_get_device_address(device);
            char path[32];
            std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", s.busNumber, s.deviceAddress);
            s.devicePath = path;
            libusb_device_handle* handle = nullptr;
            if (libusb_open(device, &handle) == LIBUSB_SUCCESS) {
                s.manufacturer = stringDescriptor(handle, d.iManufacturer);
                s.product = stringDescriptor(handle, d.iProduct);
                s.serialNumber = stringDescriptor(handle, d.iSerialNumber);
                libusb_close(handle);
            }
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    static std::u16string stringDescriptor(libusb_device_handle* handle, uint8_t index)
    {
        if (index == 0) return {};
        unsigned char raw[kStringDescriptorMaxSize];
        const int n = libusb_get_string_descriptor(handle, index, kLangIdEnglishUs, raw, sizeof raw);
        return n > 0 ? textOfStringDescriptor(raw, static_cast<size_t>(n)) : std::u16string();
    }

    // libusb's device list for the time of one call.
    class DeviceList {
    public:
        explicit DeviceList(libusb_context* ctx)
        {
            if (!ctx) return;
            const ssize_t n = libusb_get_device_list(ctx, &list_);
            count_ = n > 0 ? static_cast<size_t>(n) : 0;
        }
        ~DeviceList()
        {
            if (list_) libusb_free_device_list(list_, 1);
        }
        DeviceList(const DeviceList&) = delete;
        DeviceList& operator=(const DeviceList&) = delete;

        // The cards whose IDs are in `ids`, in bus, port path, address order.
        std::vector<libusb_device*> matching(const std::vector<UsbId>& ids) const
        {
            struct Found {
                libusb_device* device;
                std::vector<uint8_t> key;
            };
            std::vector<Found> found;
            for (size_t i = 0; i < count_; ++i) {
                libusb_device_descriptor d{};
                if (libusb_get_device_descriptor(list_[i], &d) != LIBUSB_SUCCESS) continue;
                const bool wanted = std::any_of(ids.begin(), ids.end(), [&](const UsbId& id) {
                    return id.vendor == d.idVendor && id.product == d.idProduct;
                });
                if (!wanted || !hasTheCardsInterface(list_[i])) continue;
                uint8_t ports[8] = {};
                const int depth = libusb_get_port_numbers(list_[i], ports, sizeof ports);
                std::vector<uint8_t> key{libusb_get_bus_number(list_[i])};
                key.insert(key.end(), ports, ports + (depth > 0 ? depth : 0));
                key.push_back(0);  // a parent's path sorts before its children's
                key.push_back(libusb_get_device_address(list_[i]));
                found.push_back({list_[i], std::move(key)});
            }
            std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
            std::vector<libusb_device*> out;
            for (const Found& f : found) out.push_back(f.device);
            return out;
        }

    private:
        libusb_device** list_ = nullptr;
        size_t count_ = 0;
    };

    std::shared_ptr<UsbContext> context_;
};

}  // namespace

std::unique_ptr<Backend> makeLibusbBackend()
{
    return std::make_unique<LibusbBackend>();
}

}  // namespace quor::kit
