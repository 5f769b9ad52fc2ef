// The firmware's service requests: one vendor control request each, or a
// short fixed sequence of them.
#include "QuorUsb.h"
#include "kit/backend.h"
#include "last_error.h"
#include "vendor_requests.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace v = quor::vendor;

// Fixes the recipient, request type and direction for a device-to-host request; the caller
// supplies wValue, wIndex and the data stage. The result of ctrlReadWrite is handed back
// unchanged, so callers that want it in the last-error record pass it to recordLastError
// themselves.
int32_t CQuorUSBDevice::vendorIn(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* buffer)
{
    return ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, request, value, index, length, buffer);
}

int32_t CQuorUSBDevice::vendorOut(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* buffer)
{
    return ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_TO_DEVICE, request, value, index, length, buffer);
}

// Moves exactly one byte per request; another length is refused before anything is sent. The
// address travels in wValue, which carries its low 16 bits.
int32_t CQuorUSBDevice::readDataByte(uint8_t* buffer, uint32_t length, uint32_t address)
{
    if (length != 1) return QUOR_ERR_PARAMETER;
    return vendorIn(v::kDataByte, static_cast<uint16_t>(address), 0, length, buffer);
}

int32_t CQuorUSBDevice::writeDataByte(uint8_t* buffer, uint32_t length, uint32_t address)
{
    if (length != 1) return QUOR_ERR_PARAMETER;
    return vendorOut(v::kDataByte, static_cast<uint16_t>(address), 0, length, buffer);
}

int32_t CQuorUSBDevice::readXDataByte(uint8_t* buffer, uint32_t length, uint32_t address)
{
    if (length != 1) return QUOR_ERR_PARAMETER;
    return vendorIn(v::kXdataByte, static_cast<uint16_t>(address), 0, length, buffer);
}

int32_t CQuorUSBDevice::writeXDataByte(uint8_t* buffer, uint32_t length, uint32_t address)
{
    if (length != 1) return QUOR_ERR_PARAMETER;
    return vendorOut(v::kXdataByte, static_cast<uint16_t>(address), 0, length, buffer);
}

// Takes the whole block or nothing. Unlike readSfrBlock, which sends the same request, it does not
// pass the result to recordLastError.
int32_t CQuorUSBDevice::readSFRData(uint8_t* buffer, uint32_t length)
{
    if (length != v::kSfrBlockSize) return QUOR_ERR_PARAMETER;
    return vendorIn(v::kSfrBlock, 0, 0, length, buffer);
}

int32_t CQuorUSBDevice::writeSFRData(uint8_t* buffer, uint32_t length)
{
    if (length != v::kSfrBlockSize) return QUOR_ERR_PARAMETER;
    return vendorOut(v::kSfrBlock, 0, 0, length, buffer);
}

// The array reference fixes the buffer size at compile time, so no length check is needed at run
// time. If kSfrBlockSize changes, the assertion stops the build until this signature and its
// callers follow.
int32_t CQuorUSBDevice::readSfrBlock(uint8_t (&block)[10])
{
    static_assert(sizeof block == v::kSfrBlockSize, "SFR block size");
    return quor::recordLastError(vendorIn(v::kSfrBlock, 0, 0, v::kSfrBlockSize, block));
}

// Fetches the whole SFR block and shifts the byte holding the pin down by kSfrDonePinBit. If the
// read fails, its code is returned and *out is left untouched.
int32_t CQuorUSBDevice::readFpgaDonePin(uint8_t* out, uint32_t length)
{
    if (length != 1 || !out) return QUOR_ERR_PARAMETER;
    uint8_t block[v::kSfrBlockSize];
    if (int32_t rc = readSfrBlock(block)) return rc;
    *out = static_cast<uint8_t>(block[v::kSfrDonePinByte] >> v::kSfrDonePinBit);
    return QUOR_OK;
}

// Gives 1 when all bits under kSfrBoardVariantMask are clear and 0 when at least one is set. *out
// is written only after a successful read.
int32_t CQuorUSBDevice::isTarnwing(uint8_t* out, uint32_t length)
{
    if (length != 1 || !out) return QUOR_ERR_PARAMETER;
    uint8_t block[v::kSfrBlockSize];
    if (int32_t rc = readSfrBlock(block)) return rc;
    *out = (block[v::kSfrBoardVariantByte] & v::kSfrBoardVariantMask) ? 0 : 1;
    return QUOR_OK;
}

int32_t CQuorUSBDevice::writeDisplay(const char* text, uint32_t length)
{
    // A null text has nothing to show unless nothing was asked for.
    if (!text && length != 0) return QUOR_ERR_PARAMETER;
    // Clamps the size sent to kDisplayMinBytes..kDisplayMaxBytes: a longer text is cut, and a
    // shorter one is padded, so a length of 0 sends kDisplayMinBytes blanks.
    const uint32_t size = length > v::kDisplayMaxBytes ? v::kDisplayMaxBytes
                        : length < v::kDisplayMinBytes ? v::kDisplayMinBytes
                                                       : length;
    // The copy gives room for the padding and a writable buffer, which vendorOut's signature asks
    // for. With nothrow, running out of memory comes back as a result code instead of an
    // exception.
    uint8_t* copy = new (std::nothrow) uint8_t[size];
    if (!copy) return QUOR_ERR_NO_MEMORY;
    std::memset(copy, ' ', size);
    // Skipped for length 0, when text may be null: memcpy must not be given a null pointer even
    // for zero bytes. The smaller of the two sizes keeps the copy inside both buffers.
    if (length) std::memcpy(copy, text, length < size ? length : size);
    const int32_t rc = vendorOut(v::kDisplay, 0, 0, size, copy);
    delete[] copy;
    return rc;
}

// An I2C transfer is one transaction on the card's bus, which a second
// request would break in two: one longer than a control transfer carries is
// refused (by ctrlReadWrite, with 1, before anything is sent).
int32_t CQuorUSBDevice::writeI2C(uint8_t* buffer, uint32_t length, uint32_t device)
{
    return vendorOut(v::kI2c, static_cast<uint16_t>(device & 0xFF), 0, length, buffer);
}

int32_t CQuorUSBDevice::readI2C(uint8_t* buffer, uint32_t length, uint32_t device)
{
    return vendorIn(v::kI2c, static_cast<uint16_t>(device & 0xFF), 0, length, buffer);
}

// The register number goes in wIndex of a single read request, so no separate writeI2C is needed
// to select it.
int32_t CQuorUSBDevice::writeReadI2C(uint8_t* buffer, uint32_t length, uint8_t reg, uint32_t device)
{
    return vendorIn(v::kI2cWriteRead, static_cast<uint16_t>(device & 0xFF), reg, length, buffer);
}

// Each read must directly follow the write that selects its byte: 0x01 for A, then 0x00 for B. For
// example, A = 0x80 and B = 0x40 give (0x04 & 0x0C) | 2 = 6. The first step that fails ends the
// sequence, with *out untouched.
int32_t CQuorUSBDevice::readBoardRev(uint8_t* out, uint32_t /*length*/)
{
    if (!out) return QUOR_ERR_PARAMETER;
    uint8_t selectA = 0x01, a = 0, selectB = 0x00, b = 0;
    if (int32_t rc = quor::recordLastError(writeI2C(&selectA, 1, v::kStatusI2cDevice))) return rc;
    if (int32_t rc = quor::recordLastError(readI2C(&a, 1, v::kStatusI2cDevice))) return rc;
    if (int32_t rc = quor::recordLastError(writeI2C(&selectB, 1, v::kStatusI2cDevice))) return rc;
    if (int32_t rc = quor::recordLastError(readI2C(&b, 1, v::kStatusI2cDevice))) return rc;
    // bits 1:0 of the revision are bits 7:6 of A, bits 3:2 are bits 7:6 of B
    *out = static_cast<uint8_t>(((b >> 4) & 0x0C) | (a >> 6));
    return QUOR_OK;
}

// Sends the setting twice in one request: as four data bytes, lowest first, and split over wValue
// and wIndex. 0x12345678 goes out as bytes 78 56 34 12 with wValue 0x5678 and wIndex 0x1234.
int32_t CQuorUSBDevice::writeRefClocks(uint32_t setting)
{
    uint8_t bytes[4] = {static_cast<uint8_t>(setting), static_cast<uint8_t>(setting >> 8),
                        static_cast<uint8_t>(setting >> 16), static_cast<uint8_t>(setting >> 24)};
    return vendorOut(v::kRefClocks, static_cast<uint16_t>(setting), static_cast<uint16_t>(setting >> 16), 4, bytes);
}

// A range longer than one control transfer carries goes as consecutive
// requests of at most that many bytes, each at its own address; a shorter one
// is one request. The first piece that fails ends the range with its result.
int32_t CQuorUSBDevice::eepromRange(uint8_t request, CTL_XFER_DIR_TYPE direction, uint8_t* buffer, uint32_t length,
                                    uint32_t address)
{
    // The sum is formed in 64 bits so that it cannot wrap: address 0xFFFFFFFF with length 2 gives
    // 0x100000001, not 1. A range ending exactly at kEepromSize is accepted.
    if (static_cast<uint64_t>(address) + length > v::kEepromSize) return QUOR_ERR_PARAMETER;
    uint32_t done = 0;
    // The test comes last so that a zero length still sends one request, with no data.
    do {
        const uint32_t piece = std::min(length - done, quor::kit::kMaxControlDataBytes);
        // Recomputed for each piece, so a read that moves past 64 KiB changes wIndex too: at
        // 0x10000, wValue is 0 and wIndex is 1.
        const uint32_t at = address + done;
        // A read carries the address's high half in wIndex, a write does not.
        const uint16_t index = direction == DIR_FROM_DEVICE ? static_cast<uint16_t>(at >> 16) : 0;
        const int32_t rc = ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, direction, request, static_cast<uint16_t>(at), index,
                                         piece, buffer ? buffer + done : nullptr);
        // Pieces finished before the failure stay read or written, and the caller is not told how
        // many there were.
        if (rc) return rc;
        done += piece;
    } while (done < length);
    return QUOR_OK;
}

int32_t CQuorUSBDevice::readEEProm(uint8_t* buffer, uint32_t length, uint32_t address)
{
    return eepromRange(v::kEeprom, DIR_FROM_DEVICE, buffer, length, address);
}

int32_t CQuorUSBDevice::progEEProm(uint8_t* buffer, uint32_t length, uint32_t address)
{
    return eepromRange(v::kEeprom, DIR_TO_DEVICE, buffer, length, address);
}

// The serial number is read from a fixed EEPROM address with the same request as readEEProm. Its
// length must match exactly.
int32_t CQuorUSBDevice::readSerialNo(uint8_t* buffer, uint32_t length)
{
    if (length != v::kSerialNumberSize) return QUOR_ERR_PARAMETER;
    return vendorIn(v::kEeprom, v::kSerialNumberAddress, 0, length, buffer);
}

// The value itself travels in wValue; the one data byte sent with it is always zero.
int32_t CQuorUSBDevice::writeCpld(uint16_t value)
{
    uint8_t zero = 0;
    return vendorOut(v::kCpld, value, 0, 1, &zero);
}

// The register number takes the high byte and the value the low one: register 2 with value 0x5A is
// sent as 0x025A.
int32_t CQuorUSBDevice::writeCpldReg(uint8_t reg, uint8_t value)
{
    return writeCpld(static_cast<uint16_t>((reg << 8) | value));
}

int32_t CQuorUSBDevice::readCpld(uint8_t* buffer, uint32_t length)
{
    if (length > v::kCpldRegisterCount) return QUOR_ERR_PARAMETER;
    return vendorIn(v::kCpld, 0, 0, length, buffer);
}

// The read request names no register, so the whole block is fetched and one entry picked from it.
int32_t CQuorUSBDevice::readCpldReg(uint8_t reg, uint8_t* out)
{
    // Only registers 0 to 3 exist; anything else would read past the block.
    if (reg >= v::kCpldRegisterCount || !out) return QUOR_ERR_PARAMETER;
    uint8_t registers[v::kCpldRegisterCount];
    if (int32_t rc = vendorIn(v::kCpld, 0, 0, sizeof registers, registers)) return rc;
    *out = registers[reg];
    return QUOR_OK;
}

int32_t CQuorUSBDevice::readIdCodeLength(uint8_t* out)
{
    if (!out) return QUOR_ERR_PARAMETER;
    return quor::recordLastError(vendorIn(v::kIdCodeCount, 0, 0, 1, out));
}

// Asks for the number of codes first, because the length must be exactly four bytes per code: a
// count of 2 requires 8. A mismatch is refused before the codes are requested.
int32_t CQuorUSBDevice::readIdCodes(uint8_t* buffer, uint32_t length)
{
    uint8_t count = 0;
    if (int32_t rc = readIdCodeLength(&count)) return rc;
    if (length != 4u * count) return QUOR_ERR_PARAMETER;
    return quor::recordLastError(vendorIn(v::kIdCodes, 0, 0, length, buffer));
}
