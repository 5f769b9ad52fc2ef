// The card's device file and its WinUSB interface: opened, asked for
// descriptors and strings, and freed; shared by a connection and by the
// backend's listing, which opens a card only for a moment.
#ifndef QUORUSB_KIT_WINUSB_DEVICE_FILE_H
#define QUORUSB_KIT_WINUSB_DEVICE_FILE_H

#include "kit/backend.h"
#include "kit/winusb/winusb_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quor::kit {

// ERROR_NO_SUCH_DEVICE, which MinGW-w64's headers lack.
constexpr DWORD kErrorNoSuchDevice = 433;

// Why opening the card failed, from the Windows error.
OpenError openErrorFrom(DWORD error);

std::string utf8FromWide(const wchar_t* text);

// The card's device file and its WinUSB interface, freed in that order's
// reverse.
class WinUsbHandles {
public:
    explicit WinUsbHandles(const WinUsbApi& api) : api_(api) {}
    ~WinUsbHandles();
    WinUsbHandles(const WinUsbHandles&) = delete;
    WinUsbHandles& operator=(const WinUsbHandles&) = delete;

    OpenError open(const std::wstring& path);

    WINUSB_INTERFACE_HANDLE usb() const { return usb_; }
    HANDLE file() const { return file_; }

    bool descriptor(uint8_t type, uint8_t index, uint16_t langId, ULONG length, std::vector<uint8_t>& out) const;

    // A card without the string (index 0) or one that refuses it gets an
    // empty text: strings are informative, never a reason to fail. Asked in
    // the card's first language: a card need not have US English.
    std::u16string string(uint8_t index);

private:
    // The first LANGID of the card's language table (string descriptor 0),
    // read once; US English when the table cannot be read.
    uint16_t language();

    const WinUsbApi& api_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb_ = nullptr;
    uint16_t language_ = 0;
};

}  // namespace quor::kit

#endif
