#include "stub_card.h"

#include "platform/clock.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace quor::usbfs {

namespace {

using kit::SetupPacket;
using kit::TransferStatus;

constexpr uint8_t kRegisterReplyEndpoint = 0x82;
constexpr uint8_t kRegisterCommandEndpoint = 0x04;
constexpr uint8_t kInterruptEndpoint = 0x81;
constexpr uint8_t kStreamEndpoint = 0x08;

// Register commands: big-endian words; word 0 carries the write flag and the
// address, word 1 the word count (always 1), a write adds the value.
constexpr uint32_t kWriteFlag = 0x80000000u;
constexpr uint32_t kAddressMask = 0x01FFFFFFu;
constexpr size_t kReadCommandSize = 8;
constexpr size_t kWriteCommandSize = 12;
constexpr size_t kReplySize = 4;

constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kRequestEeprom = 0xA2;
constexpr size_t kEepromSize = 65536;

uint32_t wordAt(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const std::vector<uint8_t> kDeviceDescriptor = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,  // USB 2.0, vendor class, 64-byte EP0
    0x09, 0x12, 0x01, 0x00, 0x00, 0x01,              // VID 1209, PID 0001, bcdDevice 1.00
    0x01, 0x02, 0x03, 0x01,                          // strings 1, 2, 3; one configuration
};

const std::vector<uint8_t> kConfigDescriptor = {
    0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,  // 46 bytes, 1 interface, value 1, 500 mA
    0x09, 0x04, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00,  // interface 0, 4 endpoints
    0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00,              // bulk IN 0x82, 512
    0x07, 0x05, 0x04, 0x02, 0x00, 0x02, 0x00,              // bulk OUT 0x04, 512
    0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01,              // interrupt IN 0x81, 64
    0x07, 0x05, 0x08, 0x02, 0x00, 0x02, 0x00,              // bulk OUT 0x08, 512
};

class StubCard final : public kit::DeviceConnection {
public:
    StubCard() : eeprom_(kEepromSize, 0xFF)
    {
        info_.deviceDescriptor = kDeviceDescriptor;
        info_.configDescriptors = {kConfigDescriptor};
        info_.manufacturer = u"Quor";
        info_.product = u"Quor Test Card";
        info_.serialNumber = u"STUB0001";
        info_.devicePath = "stub:0";
        info_.deviceName = "Quor Test Card";
        info_.friendlyName = info_.deviceName;
    }

    const kit::DeviceInfo& info() const override { return info_; }

    TransferStatus control(const SetupPacket& setup, uint8_t* data, uint32_t, uint32_t& transferred) override
    {
        transferred = 0;
        if (setup.bRequest != kRequestEeprom || (setup.bmRequestType != kVendorOut && setup.bmRequestType != kVendorIn))
            return TransferStatus::Stalled;
        const size_t address = setup.wValue | (size_t{setup.wIndex} << 16);
        if (address + setup.wLength > kEepromSize) return TransferStatus::Stalled;
        std::lock_guard<std::mutex> lock(mutex_);
        if (setup.bmRequestType == kVendorOut)
            std::memcpy(eeprom_.data() + address, data, setup.wLength);
        else
            std::memcpy(data, eeprom_.data() + address, setup.wLength);
        transferred = setup.wLength;
        return TransferStatus::Completed;
    }

    TransferStatus transfer(uint8_t endpoint, uint8_t, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                            uint32_t& transferred) override
    {
        transferred = 0;
        switch (endpoint) {
        case kRegisterCommandEndpoint: return registerCommand(data, length, transferred);
        case kStreamEndpoint: transferred = length; return TransferStatus::Completed;
        case kRegisterReplyEndpoint:
        case kInterruptEndpoint: return waitForData(endpoint, data, length, timeoutMs, transferred);
        default: return TransferStatus::Stalled;
        }
    }

    void abort(uint8_t endpoint) override { aborts_[endpoint & 0x0F].fetch_add(1); }
    bool resetPipe(uint8_t) override { return true; }
    bool setAltSetting(uint8_t alt) override { return alt == 0; }
    int currentAltSetting() override { return 0; }
    bool reset() override { return true; }
    bool reconnect() override { return true; }

private:
    TransferStatus registerCommand(const uint8_t* data, uint32_t length, uint32_t& transferred)
    {
        if (length < kReadCommandSize) return TransferStatus::Stalled;
        const uint32_t command = wordAt(data);
        const uint32_t address = command & kAddressMask;
        std::lock_guard<std::mutex> lock(mutex_);
        if (command & kWriteFlag) {
            if (length < kWriteCommandSize) return TransferStatus::Stalled;
            registers_[address] = wordAt(data + kReadCommandSize);
        } else {
            const uint32_t value = registers_[address];
            replies_.push_back({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
        }
        transferred = length;
        return TransferStatus::Completed;
    }

    // An IN endpoint with nothing to send NAKs: the transfer waits for data,
    // its time-out or abort().
    TransferStatus waitForData(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                               uint32_t& transferred)
    {
        const uint64_t abortsAtStart = aborts_[endpoint & 0x0F].load();
        const uint32_t start = platform::tickMs();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (endpoint == kRegisterReplyEndpoint && !replies_.empty()) {
                    const std::vector<uint8_t> reply = replies_.front();
                    replies_.pop_front();
                    if (length < reply.size()) {
                        std::memcpy(data, reply.data(), length);
                        transferred = length;
                        return TransferStatus::Overflow;
                    }
                    std::memcpy(data, reply.data(), reply.size());
                    transferred = static_cast<uint32_t>(reply.size());
                    return TransferStatus::Completed;
                }
            }
            if (aborts_[endpoint & 0x0F].load() != abortsAtStart) return TransferStatus::Cancelled;
            if (timeoutMs != kit::kInfiniteTimeout && platform::tickMs() - start >= timeoutMs)
                return TransferStatus::TimedOut;
            platform::sleepMs(1);
        }
    }

    kit::DeviceInfo info_;
    std::mutex mutex_;
    std::map<uint32_t, uint32_t> registers_;
    std::deque<std::vector<uint8_t>> replies_;
    std::vector<uint8_t> eeprom_;
    std::atomic<uint64_t> aborts_[16] = {};
};

}  // namespace

std::unique_ptr<kit::DeviceConnection> makeStubCard()
{
    return std::make_unique<StubCard>();
}

}  // namespace quor::usbfs
