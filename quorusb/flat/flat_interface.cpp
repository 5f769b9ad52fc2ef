// The flat C interface: C functions that work on one library-wide device.
// Each forwards to one member of CQuorUSBDevice; none lets an exception out.
#include "QuorUsb.h"
#include "QuorUsbFlat.h"

#include "error_codes.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The device the flat interface works on; null until CreateQuorUSBDevice.
CQuorUSBDevice* globalDevice = nullptr;

// Devices of earlier CreateQuorUSBDevice calls: never freed, but closed, so
// that the card is free for the new one.
std::vector<CQuorUSBDevice*>* setAside = nullptr;

// DummyTest's EEPROM test pattern and where it goes.
constexpr uint32_t kDummyTestAddress = 0xFC48;
constexpr uint8_t kDummyTestPattern[16] = {'2', '3', '9', '9', '9', 0, 0, 0,
                                           ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Runs `call` on the library-wide device: 5 when there is none, and an
// exception becomes a card error code.
template <class Call>
int32_t onGlobalDevice(Call call)
{
    // The call runs before this function returns, and its result is passed on unchanged beside the
    // codes made here.
    CQuorUSBDevice* device = globalDevice;
    if (!device) return QUOR_ERR_NOT_OPEN;
    try {
        return call(*device);
    } catch (const std::bad_alloc&) {
        return QUOR_ERR_NO_MEMORY;
    } catch (...) {
        // An exception must not leave through the C functions that use this helper, so whatever
        // else is thrown is reported as a transfer error.
        return QUOR_ERR_TRANSFER;
    }
}

// Closing comes first, so the card is released even if growing the list then throws.
// CreateQuorUSBDevice catches that exception.
void putAside(CQuorUSBDevice* device)
{
    if (!device) return;
    device->close();
    if (!setAside) setAside = new std::vector<CQuorUSBDevice*>();
    setAside->push_back(device);
}

// One ErrorCode2String line: the buffer's text up to its first zero byte and
// never more than len bytes of it.
void errorTextLine(const char* label, const char* text, uint32_t len, int32_t code)
{
    // The precision of "%.*s" is an int, so a larger len is capped at INT_MAX before the cast
    // below.
    const size_t limit = len < static_cast<uint32_t>(INT_MAX) ? len : static_cast<size_t>(INT_MAX);
    // The buffer may hold no zero byte, above all before it has been filled, so the search for one
    // stops at the limit.
    const int shown = text ? static_cast<int>(strnlen(text, limit)) : 0;
    std::printf("%s %.*s %ld %d\n", label, shown, text ? text : "", static_cast<long>(len), code);
}

}  // namespace

extern "C" {

// Replaces the library-wide device and returns the number of cards found under the primary
// interface GUID, QUORUSB_FALLBACK_SELECTED when there are none and the fallback GUID is taken
// instead, or 0 after an exception. The new device is constructed with openAtOnce 0, so a call of
// Open is still needed.
QUORUSB_API int32_t CreateQuorUSBDevice(void)
{
    try {
        CQuorUSBDevice* earlier = globalDevice;
        // Cleared before putAside, which can throw: the handler below would otherwise delete the
        // earlier device, which is meant to be kept.
        globalDevice = nullptr;
        putAside(earlier);

        globalDevice = new CQuorUSBDevice(nullptr, quor::kit::kPrimaryInterfaceGuid, 0);
        const uint8_t present = globalDevice->deviceCount();
        if (present > 0) return present;

        delete globalDevice;
        // If the next construction throws, the handler deletes globalDevice again. Null makes that
        // harmless, where the old pointer would be freed twice.
        globalDevice = nullptr;
        globalDevice = new CQuorUSBDevice(nullptr, quor::kit::kFallbackInterfaceGuid, 0);
        // Cards under the fallback GUID are not counted here, so this value says which GUID is in
        // use, not that a card is present.
        return QUORUSB_FALLBACK_SELECTED;
    } catch (...) {
        delete globalDevice;
        globalDevice = nullptr;
        return 0;
    }
}

QUORUSB_API bool Open(uint8_t dev)
{
    // Only the 1 of a successful open gives true. Without a device the helper returns 5, which
    // becomes false.
    return onGlobalDevice([dev](CQuorUSBDevice& d) { return d.open(dev) ? 1 : 0; }) == 1;
}

QUORUSB_API void Close(void)
{
    // The device object stays in place after closing, so Open can be called again without
    // CreateQuorUSBDevice. With no device this does nothing.
    onGlobalDevice([](CQuorUSBDevice& d) {
        d.close();
        return 0;
    });
}

QUORUSB_API int32_t ReadFpga(uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed)
{
    // The capture copies the pointer and the numbers, not the words behind the pointer, so the
    // device works directly on the caller's buffer. The other forwarding functions do the same.
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readFpga(data, count, address, fixed); });
}

QUORUSB_API int32_t WriteFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.writeFpga(data, count, address, fixed); });
}

QUORUSB_API int32_t readFpgaDonePin(uint8_t* out, uint32_t length)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readFpgaDonePin(out, length); });
}

QUORUSB_API int32_t readBoardRev(uint8_t* out, uint32_t length)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readBoardRev(out, length); });
}

QUORUSB_API int32_t writeReadI2C(uint8_t* data, uint32_t length, uint8_t reg, uint32_t device)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.writeReadI2C(data, length, reg, device); });
}

QUORUSB_API int32_t WriteI2C(uint8_t* data, uint32_t length, uint32_t device)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.writeI2C(data, length, device); });
}

QUORUSB_API int32_t ReadI2C(uint8_t* data, uint32_t length, uint32_t device)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readI2C(data, length, device); });
}

QUORUSB_API int32_t writeRefClocks(uint32_t setting)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.writeRefClocks(setting); });
}

QUORUSB_API int32_t writeCpld(uint16_t value)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.writeCpld(value); });
}

QUORUSB_API int32_t readCpld(uint8_t* data, uint32_t length)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readCpld(data, length); });
}

QUORUSB_API int32_t ReadSerialNumber(uint8_t* data, uint32_t length)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readSerialNo(data, length); });
}

QUORUSB_API int32_t ReadEEPROM(uint8_t* data, uint32_t length, uint32_t address)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readEEProm(data, length, address); });
}

QUORUSB_API int32_t WriteEEPROM(uint8_t* data, uint32_t length, uint32_t address)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.progEEProm(data, length, address); });
}

QUORUSB_API int32_t ProgOneFPGA(const uint8_t* image, uint32_t length)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.progOneFpga(image, length); });
}

QUORUSB_API int32_t ReadFirmwareVersion(uint8_t* data, uint32_t length)
{
    // The length must be 4. On success the bytes are in host order, ready to be copied into a
    // uint32_t: 01 02 03 04 from the card become 04 03 02 01 on a little-endian host.
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readFirmwareVersion(data, length); });
}

QUORUSB_API int32_t WriteDisplay(const char* text, uint32_t length)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.writeDisplay(text, length); });
}

QUORUSB_API int32_t ReadIdCodeLength(uint8_t* count)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readIdCodeLength(count); });
}

QUORUSB_API int32_t ReadIdCodes(uint8_t* data, uint32_t length)
{
    return onGlobalDevice([=](CQuorUSBDevice& d) { return d.readIdCodes(data, length); });
}

QUORUSB_API int32_t UpdateFirmware(const uint8_t* eepromImage, uint32_t eepromLength, const uint8_t* loaderText,
                                   uint32_t loaderLength, const uint8_t* flashImage, uint32_t flashLength)
{
    // The loader is started first, then the EEPROM is written, then the flash, and the first error
    // ends the sequence. An EEPROM image that is too long is refused only after the loader has
    // been started.
    return onGlobalDevice([=](CQuorUSBDevice& d) {
        return d.updateFirmware(eepromImage, eepromLength, loaderText, loaderLength, flashImage, flashLength);
    });
}

QUORUSB_API bool ErrorCode2String(char* text, uint32_t len, int32_t code)
{
    try {
        // Prints what the buffer holds on entry; the second line shows it after filling. The
        // buffer must therefore be readable as well as writable.
        errorTextLine("ErrorCode2String1", text, len, code);
        // The text needs no card: it is given before CreateQuorUSBDevice too.
        if (globalDevice) globalDevice->errorCode2String(text, len, code);
        else quor::fillErrorText(text, len, code);
        errorTextLine("ErrorCode2String2", text, len, code);
    } catch (...) {
    }
    // True comes back for an unlisted code, a null buffer or an exception alike, so it does not
    // show that a text was written.
    return true;
}

QUORUSB_API void DummyTest(void)
{
    // Overwrites 16 bytes of the card's EEPROM, 0xFC48 to 0xFC57, and does not restore them. No
    // step's result is examined, so a failed open is still followed by the write, the read and the
    // close.
    onGlobalDevice([](CQuorUSBDevice& d) {
        d.open(0);
        // progEEProm takes a pointer to non-const bytes, so it is given a copy of the constant
        // pattern.
        uint8_t pattern[sizeof kDummyTestPattern];
        std::memcpy(pattern, kDummyTestPattern, sizeof pattern);
        d.progEEProm(pattern, sizeof pattern, kDummyTestAddress);
        uint8_t readBack[sizeof kDummyTestPattern];
        d.readEEProm(readBack, sizeof readBack, kDummyTestAddress);
        d.close();
        return 0;
    });
}

}  // extern "C"
