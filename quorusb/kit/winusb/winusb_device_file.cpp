/*
 * Opens a card through the WinUSB function table and reads its descriptors and strings. A
 * successful open must come first, since the reads use the interface handle it sets. The first
 * string read also settles the language, which is then kept for the object's life.
 */
#include "kit/winusb/winusb_device_file.h"

#include "kit/standard_descriptors.h"
#include "kit/utf16.h"

#include <algorithm>

namespace quor::kit {

using namespace usb;

OpenError openErrorFrom(DWORD error)
{
    switch (error) {
    // WinUSB opens are exclusive: another program holds the card.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return OpenError::Busy;
    // Gone between enumeration and open (WinUsb_Initialize on a card that
    // has left fails with ERROR_BAD_COMMAND).
    case ERROR_BAD_COMMAND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case kErrorNoSuchDevice: return OpenError::Gone;
    default: return OpenError::Failed;
    }
}

std::string utf8FromWide(const wchar_t* text)
{
    std::u16string u;
    for (; *text; ++text) u.push_back(static_cast<char16_t>(*text));
    return utf8FromUtf16(u);
}

WinUsbHandles::~WinUsbHandles()
{
    if (usb_) api_.WinUsb_Free(usb_);
    if (file_ != INVALID_HANDLE_VALUE) api_.CloseHandle(file_);
}

OpenError WinUsbHandles::open(const std::wstring& path)
{
    file_ = api_.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return openErrorFrom(GetLastError());
    if (!api_.WinUsb_Initialize(file_, &usb_)) {
        // Keeps the destructor from freeing an interface that was never made; the file handle
        // stays set and is closed there.
        usb_ = nullptr;
        return openErrorFrom(GetLastError());
    }
    return OpenError::None;
}

bool WinUsbHandles::descriptor(uint8_t type, uint8_t index, uint16_t langId, ULONG length,
                               std::vector<uint8_t>& out) const
{
    out.assign(length, 0);
    ULONG got = 0;
    if (!api_.WinUsb_GetDescriptor(usb_, type, index, langId, out.data(), length, &got)) return false;
    // Cut to what arrived, as callers judge by size(): 4 bytes received of 255 asked leaves 4.
    out.resize(std::min<ULONG>(got, length));
    return true;
}

std::u16string WinUsbHandles::string(uint8_t index)
{
    // Index 0 is the language table, not a text.
    if (index == 0) return {};
    std::vector<uint8_t> raw;
    if (!descriptor(kDescriptorTypeString, index, language(), kStringDescriptorMaxSize, raw)) return {};
    return textOfStringDescriptor(raw.data(), raw.size());
}

uint16_t WinUsbHandles::language()
{
    if (language_ != 0) return language_;
    // Stored before the read, so a card that refuses the table is not asked again for every
    // string.
    language_ = kLangIdEnglishUs;
    std::vector<uint8_t> table;
    if (descriptor(kDescriptorTypeString, 0, 0, kStringDescriptorMaxSize, table) && table.size() >= 4 &&
        table[1] == kDescriptorTypeString && table[0] >= 4) {
        // Bytes 2 and 3 hold the first LANGID, low byte first: 07 04 gives 0x0407.
        const uint16_t first = le16(&table[2]);
        if (first != 0) language_ = first;
    }
    return language_;
}

}  // namespace quor::kit
