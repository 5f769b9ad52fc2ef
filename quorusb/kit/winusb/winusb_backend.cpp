// The Windows backend: cards bound to the WinUSB driver, found by their
// device interface GUID through SetupDi, in SetupDi's order (which open()'s
// numbering follows). An open card is a WinUSB connection
// (winusb_connection.cpp).
#include "kit/winusb/winusb_backend.h"

#include "kit/standard_descriptors.h"
#include "kit/winusb/winusb_connection.h"
#include "kit/winusb/winusb_device_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quor::kit {

namespace {

using namespace usb;

// The device paths of the cards present under `guid`, in SetupDi's order.
std::vector<std::wstring> interfacePaths(const WinUsbApi& api, const GUID& guid)
{
    std::vector<std::wstring> paths;
    HDEVINFO set = api.SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA item{};
        item.cbSize = sizeof item;
        // ERROR_NO_MORE_ITEMS after the last; any other failure ends the list too.
        if (!api.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &item)) break;
        // Asked twice: the size, then the data.
        DWORD required = 0;
        if (api.SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &required, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!api.SetupDiGetDeviceInterfaceDetailW(set, &item, detail, required, nullptr, nullptr)) continue;
        paths.emplace_back(detail->DevicePath);
    }
    api.SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// "\\?\usb#vid_1209&pid_0001#serial#{guid}": the IDs a device path names.
void idsFromPath(const std::wstring& path, DeviceSummary& s)
{
    auto hexAfter = [&](const wchar_t* key, uint16_t& out) {
        std::wstring lower(path);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; });
        const size_t at = lower.find(key);
        if (at == std::wstring::npos) return;
        unsigned value = 0;
        size_t i = at + std::wcslen(key);
        for (int n = 0; n < 4 && i < lower.size(); ++n, ++i) {
            const wchar_t c = lower[i];
            const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
            if (digit < 0) return;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out = static_cast<uint16_t>(value);
    };
    hexAfter(L"vid_", s.vendorId);
    hexAfter(L"pid_", s.productId);
}

class WinUsbBackend final : public Backend {
public:
    explicit WinUsbBackend(const WinUsbApi& api) : api_(api) {}

    const char* name() const override { return "winusb"; }

    unsigned deviceCount(const GUID& interfaceGuid) override
    {
        return static_cast<unsigned>(interfacePaths(api_, interfaceGuid).size());
    }

    std::unique_ptr<DeviceConnection> open(const GUID& interfaceGuid, unsigned index, OpenError& error) override
    {
        error = OpenError::NotFound;
        const std::vector<std::wstring> paths = interfacePaths(api_, interfaceGuid);
        if (index >= paths.size()) return nullptr;
        return openWinUsbConnection(api_, paths[index], error);
    }

    // The path names the card and its IDs; the strings need the card, which
    // is opened for a moment when no other program holds it (WinUSB opens
    // are exclusive, so a held card is listed without its strings).
    std::vector<DeviceSummary> list(const GUID& interfaceGuid) override
    {
        std::vector<DeviceSummary> out;
        for (const std::wstring& path : interfacePaths(api_, interfaceGuid)) {
            DeviceSummary s;
            s.devicePath = utf8FromWide(path.c_str());
            idsFromPath(path, s);
            WinUsbHandles handles(api_);
            std::vector<uint8_t> device;
            if (handles.open(path) == OpenError::None &&
                handles.descriptor(kDescriptorTypeDevice, 0, 0, kDeviceDescriptorSize, device) &&
                device.size() == kDeviceDescriptorSize) {
                s.vendorId = le16(&device[kDeviceOffsetVendor]);
                s.productId = le16(&device[kDeviceOffsetProduct]);
                s.manufacturer = handles.string(device[kDeviceOffsetManufacturerIndex]);
                s.product = handles.string(device[kDeviceOffsetProductIndex]);
                s.serialNumber = handles.string(device[kDeviceOffsetSerialIndex]);
            }
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    const WinUsbApi& api_;
};

}  // namespace

std::unique_ptr<Backend> makeWinUsbBackend(const WinUsbApi& api)
{
    return std::make_unique<WinUsbBackend>(api);
}

}  // namespace quor::kit
