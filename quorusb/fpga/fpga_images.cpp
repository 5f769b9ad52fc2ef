// FPGA images and configuration PROMs: the image check and version compare,
// gen2 images into the PROMs (erase, 512-byte stream, end request), gen3
// images straight into the FPGA under the CPLD's control.
#include "QuorUsb.h"
#include "device_internal.h"
#include "fpga/fpga_image.h"
#include "last_error.h"
#include "platform/clock.h"
#include "vendor_requests.h"

#include <cstring>

namespace v = quor::vendor;
namespace img = quor::fpgaimage;
using quor::kConfigChunkBytes;
using quor::kConfigChunkFill;
using quor::kConfigEndpointAddress;
using quor::kConfigEndpointEntry;

namespace {


constexpr int kErasePolls = 60;
constexpr uint32_t kErasePollPauseMs = 2000;
constexpr uint8_t kEraseStatusUnread = 0xFF;

constexpr uint32_t kVersionRegister = 0;
constexpr uint32_t kVersionUnread = 0xFFFFFFFFu;
constexpr uint32_t kDesignAndTypeMask = 0x0000FFFFu;
constexpr uint32_t kMajorMinorMask = 0xFFFF0000u;

// The CPLD-controlled configuration's pauses.
constexpr uint32_t kEnterConfigPauseMs = 300;
constexpr uint32_t kStepPauseMs = 1;
// The level of status bit 2 that checks S1, S3 and S4 expect; S2 expects the
// other. A status read that fails reads 0, so with "set" as the expected
// level a silent status device fails three of the four checks.
constexpr bool kSequenceLevel = true;

}  // namespace

int32_t CQuorUSBDevice::checkFpgaImage(const uint8_t* image, uint32_t length)
{
    return img::checkImage(image, length, nullptr);
}

int32_t CQuorUSBDevice::checkFpgaVersion(const uint8_t* image, uint32_t length)
{
    img::ImageHeader header;
    if (int32_t rc = quor::recordLastError(img::checkImage(image, length, &header))) return rc;
    uint32_t running = kVersionUnread;
    if (int32_t rc = quor::recordLastError(readFpga(&running, 1, kVersionRegister, 0))) return rc;
    const uint32_t diff = header.versionWord ^ running;
    if (diff & kDesignAndTypeMask) return QUOR_ERR_PARAMETER;
    if (diff & kMajorMinorMask) return QUOR_ERR_UPDATE_NEEDED;
    return QUOR_OK;
}

int32_t CQuorUSBDevice::progGen2Fpga(const uint8_t* image, uint32_t length)
{
    img::ImageHeader header;
    if (int32_t rc = quor::recordLastError(img::checkImage(image, length, &header))) return rc;
    // Every type but 2 takes two PROMs; a type-5 payload is longer, so its
    // first 5982208 bytes lie within the image.
    const uint32_t payload =
        header.type == img::kTypeGen2OneProm ? img::kGen2OnePromPayloadBytes : img::kGen2TwoPromsPayloadBytes;
    const uint8_t* data = image + header.headerLength;
    uint8_t prom = header.type;
    // The results of the passes are left in lastError, not returned.
    for (uint32_t offset = 0; offset < payload; offset += img::kPromPieceBytes, ++prom) {
        const uint32_t left = payload - offset;
        progProm(data + offset, left < img::kPromPieceBytes ? left : img::kPromPieceBytes, prom);
    }
    return QUOR_OK;
}

int32_t CQuorUSBDevice::progGen3Fpga(const uint8_t* image, uint32_t length)
{
    img::ImageHeader header;
    if (int32_t rc = quor::recordLastError(img::checkImage(image, length, &header))) return rc;
    // A gen2 image holds less than the gen3 stream: streaming the full size
    // would read past it, and what it holds would not configure the FPGA.
    if (header.type != img::kTypeGen3) return quor::recordLastError(QUOR_ERR_PARAMETER);
    const uint8_t* stream = image + header.headerLength;
    if (progAlteraFPGA(stream, img::FPGA_EP4SGX530_IMGSIZE) == QUOR_ERR_ENDPOINT)
        progAlteraFPGA(stream, img::FPGA_EP4SGX530_IMGSIZE);
    return QUOR_OK;
}

int32_t CQuorUSBDevice::progAlteraFPGA(const uint8_t* stream, uint32_t size)
{
    // Transport results of the status requests do not count: a failed read
    // leaves the byte at 0.
    auto statusByte = [this] {
        uint8_t select = v::kStatusSelectA;
        uint8_t status = 0;
        writeI2C(&select, 1, v::kStatusI2cDevice);
        readI2C(&status, 1, v::kStatusI2cDevice);
        return status;
    };
    auto sequenceLevel = [&] { return (statusByte() & v::kStatusSequenceBit) != 0; };
    // A done-pin read that fails gives no pin value: it counts as a failed step.
    auto donePin = [this](uint8_t& pin) { return readFpgaDonePin(&pin, 1) == QUOR_OK; };
    constexpr int32_t kFailed = QUOR_ERR_ENDPOINT;

    // A failed CPLD read gives no value to write back: nothing is written.
    uint8_t cpld[v::kCpldRegisterCount];
    if (readCpld(cpld, sizeof cpld) != QUOR_OK) return kFailed;
    writeCpldReg(v::kCpldControlRegister, cpld[v::kCpldControlRegister] & v::kCpldHostConfigClearMask);

    if (statusByte() & v::kStatusErrorBit) return kFailed;
    quor::platform::sleepMs(kEnterConfigPauseMs);
    if (sequenceLevel() != kSequenceLevel) return kFailed;  // S1
    quor::platform::sleepMs(kStepPauseMs);
    if (sequenceLevel() == kSequenceLevel) return kFailed;  // S2

    uint8_t pin = 0;
    if (!donePin(pin) || pin) return kFailed;
    quor::platform::sleepMs(kStepPauseMs);
    quor::platform::sleepMs(kEnterConfigPauseMs);
    if (sequenceLevel() != kSequenceLevel) return kFailed;  // S3

    quor::platform::sleepMs(kStepPauseMs);
    loadAlteraFPGACPLD(stream, size);

    if (!donePin(pin) || !pin) return kFailed;
    if (sequenceLevel() != kSequenceLevel) return kFailed;  // S4
    if (!(statusByte() & v::kStatusConfiguredBit)) return kFailed;

    uint8_t control = 0;
    if (readCpldReg(v::kCpldControlRegister, &control) != QUOR_OK) return kFailed;
    writeCpldReg(v::kCpldControlRegister, control | v::kCpldConfigDoneBit);
    return QUOR_OK;
}

int32_t CQuorUSBDevice::eraseProm(uint8_t prom)
{
    uint8_t number = prom;
    if (int32_t rc = quor::recordLastError(vendorOut(v::kPromErase, 0, 0, 1, &number))) return rc;
    for (int poll = 0; poll < kErasePolls; ++poll) {
        quor::platform::sleepMs(kErasePollPauseMs);
        uint8_t status = kEraseStatusUnread;
        if (int32_t rc = quor::recordLastError(vendorIn(v::kPromErase, 0, 0, 1, &status))) return rc;
        if (status == v::kPromErased) return QUOR_OK;
        if (status != v::kPromEraseBusy) return QUOR_ERR_ERASE;
    }
    return QUOR_ERR_TIMEOUT;
}

int32_t CQuorUSBDevice::progProm(const uint8_t* data, uint32_t length, uint8_t prom)
{
    if (!data && length != 0) return QUOR_ERR_PARAMETER;
    // The stream uses the endpoint object directly: a close from another
    // thread must wait for it.
    OperationScope scope(*this);
    if (!scope.admitted()) return quor::recordLastError(QUOR_ERR_NOT_OPEN);
    if (int32_t rc = quor::recordLastError(eraseProm(prom))) return rc;
    UsbEndpoint* ep = quor::bulkEndpointAt(endpointList, kConfigEndpointEntry, kConfigEndpointAddress);
    if (!ep) return QUOR_ERR_ENDPOINT;

    // Straight from the caller's buffer; only a final partial chunk goes
    // through a buffer of our own, so that every chunk is 512 bytes.
    const uint64_t chunkCount = (uint64_t{length} + kConfigChunkBytes - 1) / kConfigChunkBytes;
    for (uint32_t offset = 0; offset < length; offset += kConfigChunkBytes) {
        const uint32_t left = length - offset;
        uint32_t moved = kConfigChunkBytes;
        bool ok;
        if (left >= kConfigChunkBytes) {
            // The kit moves OUT data without writing to it.
            ok = ep->transfer(const_cast<uint8_t*>(data + offset), moved);
        } else {
            uint8_t last[kConfigChunkBytes];
            std::memcpy(last, data + offset, left);
            std::memset(last + left, kConfigChunkFill, kConfigChunkBytes - left);
            ok = ep->transfer(last, moved);
        }
        if (!ok || moved != kConfigChunkBytes) return QUOR_ERR_TRANSFER;
        // A pass stopped by the caller ends as one whose chunk failed.
        const uint32_t sent = left < kConfigChunkBytes ? length : offset + kConfigChunkBytes;
        if (!progressGoesOn(offset / kConfigChunkBytes, chunkCount, sent, length)) return QUOR_ERR_TRANSFER;
        if (left <= kConfigChunkBytes) break;  // offset + 512 could wrap past 4 GiB
    }

    uint8_t end = v::kPromProgramEndByte;
    return quor::recordLastError(vendorOut(v::kPromProgramEnd, 0, 0, 1, &end));
}
