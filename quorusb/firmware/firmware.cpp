// The microcontroller's firmware: loading and starting a program, the flash
// that holds the firmware image, the three-step update and the version check.
#include "QuorUsb.h"
#include "byte_order.h"
#include "firmware/firmware_image.h"
#include "firmware/intel_hex.h"
#include "kit/backend.h"
#include "last_error.h"
#include "vendor_requests.h"

#include <algorithm>
#include <cstring>

namespace v = quor::vendor;

int32_t CQuorUSBDevice::resetFX2(uint8_t hold)
{
    return vendorOut(v::kFirmwareLoad, v::kCpucsAddress, 0, 1, &hold);
}

int32_t CQuorUSBDevice::runFirmware(const uint8_t* text, uint32_t length)
{
    if (!text && length != 0) return QUOR_ERR_PARAMETER;
    if (int32_t rc = resetFX2(v::kCpucsHold)) return rc;

    // Each record is read whole before any of it is sent, so a record the
    // reader refuses never reaches the card half-loaded.
    quor::ihex::Reader reader(text, length);
    quor::ihex::Record record;
    for (;;) {
        const quor::ihex::ReadResult read = reader.next(record);
        if (read == quor::ihex::ReadResult::End) break;
        if (read != quor::ihex::ReadResult::Record) return QUOR_ERR_PARAMETER;
        if (record.type != quor::ihex::kDataRecord) continue;
        if (int32_t rc = vendorOut(v::kFirmwareLoad, record.address, 0, record.count, record.data)) return rc;
    }

    if (!isOpen()) return QUOR_ERR_NOT_OPEN;
    return resetFX2(v::kCpucsRun) ? QUOR_ERR_TRANSFER : QUOR_OK;
}

int32_t CQuorUSBDevice::progFlash(const uint8_t* data, uint32_t length, uint32_t address)
{
    // A write running past the top of the 32-bit flash space would wrap to
    // address 0 and overwrite what lies there.
    if (static_cast<uint64_t>(address) + length > (uint64_t{1} << 32)) return QUOR_ERR_PARAMETER;

    uint8_t announce[v::kFlashLengthBytes] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    if (int32_t rc = quor::recordLastError(vendorOut(v::kFlashWriteStart, static_cast<uint16_t>(address),
                                                     static_cast<uint16_t>(address >> 16), sizeof announce, announce)))
        return rc;

    // Whole chunks go straight from the caller's buffer; the last, partial
    // one from a buffer of our own whose bytes past the data are 0xFF (erased
    // flash), so nothing beyond the caller's data is read.
    uint8_t tail[v::kFlashChunkSize];
    for (uint32_t offset = 0; offset < length; offset += v::kFlashChunkSize) {
        int32_t rc;
        if (!isOpen()) {
            rc = QUOR_ERR_NOT_OPEN;
        } else if (!data) {
            rc = QUOR_ERR_PARAMETER;
        } else {
            const uint32_t left = length - offset;
            uint8_t* chunk = const_cast<uint8_t*>(data + offset);  // an OUT data stage is only read
            if (left < v::kFlashChunkSize) {
                std::memset(tail, 0xFF, sizeof tail);
                std::memcpy(tail, data + offset, left);
                chunk = tail;
            }
            // Each chunk carries its own full address, so a write that
            // crosses a 64 KiB boundary puts every chunk where it belongs.
            const uint32_t at = address + offset;
            rc = vendorOut(v::kFlashData, static_cast<uint16_t>(at), static_cast<uint16_t>(at >> 16),
                           v::kFlashChunkSize, chunk);
        }
        if (quor::recordLastError(rc)) return rc;
    }
    return QUOR_OK;
}

int32_t CQuorUSBDevice::progFirmware(const uint8_t* image, uint32_t length)
{
    return progFlash(image, length, v::kFirmwareImageAddress);
}

int32_t CQuorUSBDevice::readFlash(uint8_t* data, uint32_t length, uint32_t address)
{
    // Each request carries its own flash address, so a read longer than one
    // control transfer carries goes as consecutive pieces; the first that
    // fails ends it.
    uint32_t done = 0;
    int32_t rc = QUOR_OK;
    do {
        const uint32_t piece = std::min(length - done, quor::kit::kMaxControlDataBytes);
        const uint32_t at = address + done;
        rc = vendorIn(v::kFlashData, static_cast<uint16_t>(at), static_cast<uint16_t>(at >> 16), piece,
                      data ? data + done : nullptr);
        done += piece;
    } while (rc == QUOR_OK && done < length);
    return quor::recordLastError(rc);
}

int32_t CQuorUSBDevice::updateFirmware(const uint8_t* eepromImage, uint32_t eepromLength, const uint8_t* loaderText,
                                       uint32_t loaderLength, const uint8_t* flashImage, uint32_t flashLength)
{
    if (int32_t rc = quor::recordLastError(runFirmware(loaderText, loaderLength))) return rc;

    // progEEProm sends an image longer than one control transfer carries as
    // consecutive pieces.
    const int32_t eeprom = eepromLength > v::kEepromSize
                               ? QUOR_ERR_PARAMETER
                               : progEEProm(const_cast<uint8_t*>(eepromImage), eepromLength, 0);
    if (quor::recordLastError(eeprom)) return eeprom;

    return quor::recordLastError(progFlash(flashImage, flashLength, v::kFirmwareImageAddress));
}

int32_t CQuorUSBDevice::readFirmwareVersion(uint8_t* version, uint32_t length)
{
    // Only the length is the version's own check; a missing buffer is the
    // request's to find, after the connection, and is recorded like any
    // other result of it.
    if (length != 4) return QUOR_ERR_PARAMETER;
    const int32_t rc = quor::recordLastError(vendorIn(v::kFirmwareVersion, 0, 0, length, version));
    // A failed read leaves the caller's bytes as they were.
    if (rc == QUOR_OK) {
        uint32_t word;
        std::memcpy(&word, version, sizeof word);
        swapBigEndianWords(1, &word);
        std::memcpy(version, &word, sizeof word);
    }
    return rc;
}

int32_t CQuorUSBDevice::checkFirmwareVersion(const uint8_t* image, uint32_t length)
{
    if (!image) return QUOR_ERR_PARAMETER;
    uint32_t fileVersion = 0;
    // A file too short to hold the header has no signature either.
    if (quor::fwimage::parseHeader(image, length, fileVersion) != quor::fwimage::HeaderCheck::Ok)
        return QUOR_ERR_SIGNATURE;

    uint8_t running[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (int32_t rc = readFirmwareVersion(running, sizeof running)) return rc;
    uint32_t runningVersion;
    std::memcpy(&runningVersion, running, sizeof runningVersion);
    return runningVersion == fileVersion ? QUOR_OK : QUOR_ERR_UPDATE_NEEDED;
}
