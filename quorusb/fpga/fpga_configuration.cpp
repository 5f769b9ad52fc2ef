// Configuration of the card's FPGA from a raw configuration stream: the
// stream in 512-byte bulk transfers on endpoint 0x08, the done-pin polls, and
// the post-configuration resets and I2C set-up of the freshly loaded design.
#include "QuorUsb.h"
#include "device_internal.h"
#include "kit/out_stream.h"
#include "last_error.h"
#include "kit/connection.h"
#include "platform/clock.h"
#include "registers/reply_drain.h"
#include "vendor_requests.h"

#include <cstring>
#include <mutex>

namespace v = quor::vendor;
using quor::kConfigChunkBytes;
using quor::kConfigChunkFill;
using quor::kConfigEndpointAddress;
using quor::kConfigEndpointEntry;

namespace {

constexpr size_t kReadBackEndpointIndex = 1;
constexpr uint8_t kReadBackEndpoint = 0x82;
constexpr uint32_t kSettleMs = 1000;
constexpr int kDonePinPolls = 5;
constexpr uint32_t kTransceiverResetPauseMs = 1;

constexpr uint32_t kVersionRegister = 0;
constexpr uint32_t kVersionProbeRegister = 4;
constexpr uint32_t kDesignKindMask = 0xF000;  // FPGA_VERSION bits 15..12: 0 = PRBS design

struct RegisterWrite {
    uint32_t address;
    uint32_t value;
};

// Transceiver reset: steps 1-4, the pause, steps 5-6.
constexpr RegisterWrite kExerciserResetBefore[] = {{0x06, 0}, {0x06, 1}, {0x1B, 0}, {0x1B, 1}};
constexpr RegisterWrite kExerciserResetAfter[] = {{0x06, 0}, {0x06, 2}};
constexpr RegisterWrite kPrbsResetBefore[] = {{0x76, 0}, {0x76, 1}, {0x7D, 0}, {0x7D, 1}};
constexpr RegisterWrite kPrbsResetAfter[] = {{0x02, 0}, {0x02, 1}};

struct I2cWrite {
    uint8_t device;
    uint8_t bytes[3];  // register number, then two data bytes
};

// The card's four I2C devices after each configuration, in order (0x12 twice
// at the start).
constexpr I2cWrite kI2cSetup[] = {
    {0x12, {0x44, 0x01, 0x00}}, {0x12, {0x44, 0x01, 0x00}}, {0x14, {0x44, 0x01, 0x00}},
    {0x16, {0x44, 0x01, 0x00}}, {0x18, {0x44, 0x01, 0x00}}, {0x12, {0x4A, 0x01, 0x00}},
    {0x14, {0x4A, 0x01, 0x00}}, {0x16, {0x4A, 0x01, 0x00}}, {0x18, {0x4A, 0x01, 0x00}},
    {0x12, {0x50, 0x01, 0x00}}, {0x14, {0x50, 0x01, 0x00}}, {0x16, {0x50, 0x01, 0x00}},
    {0x18, {0x50, 0x01, 0x00}}, {0x12, {0x56, 0x01, 0x00}}, {0x14, {0x56, 0x01, 0x00}},
    {0x16, {0x56, 0x01, 0x00}}, {0x18, {0x56, 0x01, 0x00}}, {0x12, {0x58, 0x10, 0x18}},
    {0x14, {0x58, 0x10, 0x18}}, {0x16, {0x58, 0x10, 0x18}}, {0x18, {0x58, 0x10, 0x18}},
};
static_assert(sizeof kI2cSetup / sizeof kI2cSetup[0] == 21, "21 I2C writes");

}  // namespace

int32_t CQuorUSBDevice::progOneFpga(const uint8_t* data, uint32_t size)
{
    return loadAlteraFPGACPLD(data, size);
}

int32_t CQuorUSBDevice::progFpga(const uint8_t* data, uint32_t size)
{
    return loadAlteraFPGACPLD(data, size);
}

int32_t CQuorUSBDevice::loadAlteraFPGACPLD(const uint8_t* data, uint32_t size)
{
    OperationScope scope(*this);
    if (!scope.admitted() || !isOpen()) return QUOR_ERR_NOT_OPEN;
    UsbEndpoint* stream = quor::bulkEndpointAt(endpointList, kConfigEndpointEntry, kConfigEndpointAddress);
    if (!stream) return QUOR_ERR_ENDPOINT;
    if (!data && size != 0) return QUOR_ERR_PARAMETER;

    quor::platform::sleepMs(kSettleMs);

    // Chunk failures do not decide the outcome: the done pin does. Several
    // chunks are in flight at once, each still one whole transfer straight
    // from the caller's buffer; only the final partial chunk comes from
    // `last`, which outlives the stream.
    uint8_t last[kConfigChunkBytes];
    {
        quor::kit::OutStream chunks(*stream);
        const uint64_t chunkCount = (uint64_t{size} + kConfigChunkBytes - 1) / kConfigChunkBytes;
        for (uint32_t offset = 0; offset < size; offset += kConfigChunkBytes) {
            const uint32_t left = size - offset;
            const uint8_t* chunk = data + offset;
            if (left < kConfigChunkBytes) {
                std::memcpy(last, chunk, left);
                std::memset(last + left, kConfigChunkFill, kConfigChunkBytes - left);
                chunk = last;
            }
            // The card is gone or the connection is closing: nothing more
            // reaches the card, and the done pin will tell.
            if (!chunks.send(chunk, kConfigChunkBytes)) break;
            const uint32_t sent = left < kConfigChunkBytes ? size : offset + kConfigChunkBytes;
            if (!progressGoesOn(offset / kConfigChunkBytes, chunkCount, sent, size)) break;
            if (left <= kConfigChunkBytes) break;  // offset + 512 could wrap past 4 GiB
        }
    }  // every chunk has ended here
    {
        // A configuration stream restarts the design: register commands it
        // had not answered yet die with it. What the card already holds on
        // the reply endpoint is still cleared before the next read.
        if (quor::kit::Connection* connection = kitConnection()) {
            std::lock_guard<std::mutex> exchange(connection->exchangeLock());
            connection->forgiveBytes(kReadBackEndpoint);
        }
    }

    int32_t result = QUOR_ERR_TRANSFER;
    for (int poll = 0; poll < kDonePinPolls; ++poll) {
        uint8_t block[v::kSfrBlockSize];
        if (readSfrBlock(block) == QUOR_OK && (block[v::kSfrDonePinByte] >> v::kSfrDonePinBit) != 0) {
            result = QUOR_OK;
            break;
        }
    }
    if (result != QUOR_OK) return result;

    afterConfiguration();
    return QUOR_OK;
}

// Brings the freshly configured design into a defined state. Nothing here
// changes the run's result; only the I2C writes leave a trace, in lastError.
void CQuorUSBDevice::afterConfiguration()
{
    uint32_t a = 0, b = 0;
    readFpga(&a, 1, kVersionProbeRegister, 0);
    readFpga(&a, 1, kVersionRegister, 0);
    readFpga(&b, 1, kVersionRegister, 0);

    // Two different version reads mean a reply is out of step: drain one.
    if (a != b) {
        UsbEndpoint* in = quor::bulkEndpointAt(endpointList, kReadBackEndpointIndex, kReadBackEndpoint);
        if (in && isOpen()) {
            quor::kit::Connection& connection = *kitConnection();
            std::lock_guard<std::mutex> exchange(connection.exchangeLock());
            uint32_t scratch = 0;
            uint32_t length = sizeof scratch;
            const bool ok = in->transfer(reinterpret_cast<uint8_t*>(&scratch), length);
            // Its outcome does not matter here, but a read that did not take
            // exactly one reply leaves the endpoint to be cleared first.
            quor::noteReplyTransfer(connection, kReadBackEndpoint, ok && length == sizeof scratch);
        }
    }

    const bool exerciser = (b & kDesignKindMask) != 0;
    for (const auto& w : exerciser ? kExerciserResetBefore : kPrbsResetBefore) writeFpga(&w.value, 1, w.address, 0);
    quor::platform::sleepMs(kTransceiverResetPauseMs);
    for (const auto& w : exerciser ? kExerciserResetAfter : kPrbsResetAfter) writeFpga(&w.value, 1, w.address, 0);

    for (const auto& w : kI2cSetup) {
        uint8_t bytes[3] = {w.bytes[0], w.bytes[1], w.bytes[2]};
        quor::recordLastError(writeI2C(bytes, sizeof bytes, w.device));
    }
}
