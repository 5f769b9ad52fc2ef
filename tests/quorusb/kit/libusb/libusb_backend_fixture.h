// The libusb backend end to end, real libusb code against the simulated card
// on umockdev's emulated /dev/bus/usb: the fixture its tests share.
#ifndef QUOR_TESTS_LIBUSB_BACKEND_FIXTURE_H
#define QUOR_TESTS_LIBUSB_BACKEND_FIXTURE_H

#include "usbfs_testbed.h"

#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"

#include "kit/libusb/libusb_backend.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quor::kit {

// Statuses by name in failure messages.
inline void PrintTo(TransferStatus status, std::ostream* os)
{
    static const char* const names[] = {"Completed", "TimedOut", "Stalled", "Cancelled", "NoDevice", "Overflow", "Failed"};
    const auto i = static_cast<size_t>(status);
    *os << (i < sizeof names / sizeof names[0] ? names[i] : "?");
}

}  // namespace quor::kit

namespace quor::usbfs {

using kit::OpenError;
using kit::SetupPacket;
using kit::TransferStatus;

constexpr uint8_t kRegisterReplyEndpoint = 0x82;
constexpr uint8_t kRegisterCommandEndpoint = 0x04;
constexpr uint8_t kAttributesBulk = 2;
constexpr uint8_t kAttributesInterrupt = 3;

// Generous: these only keep a broken build from hanging the suite.
constexpr uint32_t kPendingLimitMs = 2000;
constexpr uint32_t kReturnLimitMs = 2000;

// The simulated card fresh from power-up; its connection is the model behind
// the emulated bus, which is the only way the test reaches it.
inline std::unique_ptr<kit::DeviceConnection> freshCard()
{
    cardsim::SimCard::instance().powerCycle();
    cardsim::SimCard::instance().setRecording(true);
    kit::OpenError error = kit::OpenError::None;
    std::unique_ptr<kit::DeviceConnection> card = quorusb_cardsim_backend(&quor::platform::clock)->open(kit::kPrimaryInterfaceGuid, 0, error);
    if (!card) throw std::runtime_error("the simulated card did not open");
    return card;
}

// What the card received on `endpoint` (OUT transfers), in order.
inline std::vector<std::vector<uint8_t>> receivedOn(uint8_t endpoint)
{
    std::vector<std::vector<uint8_t>> out;
    for (const cardsim::RecordedTransfer& t : cardsim::SimCard::instance().transfers())
        if (!t.control && t.endpoint == endpoint) out.push_back(t.data);
    return out;
}

// The interrupt IN endpoint of the card's first interface setting.
inline uint8_t interruptInEndpoint(const kit::DeviceInfo& info)
{
    const std::vector<uint8_t>& config = info.configDescriptors.at(0);
    for (size_t i = 0; i + 4 <= config.size() && config[i] != 0; i += config[i])
        if (config[i + 1] == 0x05 && (config[i + 2] & 0x80) && (config[i + 3] & 0x03) == kAttributesInterrupt)
            return config[i + 2];
    return 0;
}

class LibusbBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::setClock(&clock_);
        bed_ = std::make_unique<UsbfsTestbed>();
        if (!bed_->mocked()) GTEST_SKIP() << "needs umockdev's preload library (run under umockdev-wrapper)";
        card_ = &bed_->plug(freshCard());
        backend_ = kit::makeLibusbBackend();
    }

    void TearDown() override
    {
        // Every libusb context ends before its testbed.
        connection_.reset();
        backend_.reset();
        bed_.reset();
        platform::setClock(nullptr);
    }

    kit::DeviceConnection& open()
    {
        OpenError error = OpenError::Failed;
        connection_ = backend_->open(kit::kPrimaryInterfaceGuid, 0, error);
        EXPECT_EQ(error, OpenError::None);
        if (!connection_) throw std::runtime_error("card did not open");
        return *connection_;
    }

    TransferStatus bulk(uint8_t endpoint, std::vector<uint8_t>& data, uint32_t timeoutMs, uint32_t& moved)
    {
        return connection_->transfer(endpoint, kAttributesBulk, data.data(), static_cast<uint32_t>(data.size()),
                                     timeoutMs, moved);
    }

    // Runs `work` on a thread of its own; `done` tells when it returned.
    struct Background {
        std::thread thread;
        std::atomic<bool> done{false};
        TransferStatus status = TransferStatus::Failed;
        uint32_t moved = 99;

        bool waitDone(uint32_t limitMs)
        {
            const uint32_t start = platform::tickMs();
            while (!done.load()) {
                if (platform::tickMs() - start >= limitMs) return false;
                platform::sleepMs(1);
            }
            thread.join();
            return true;
        }
    };

    void startInterruptRead(Background& bg, uint8_t endpoint, std::vector<uint8_t>& buffer)
    {
        bg.thread = std::thread([&, endpoint] {
            bg.status = connection_->transfer(endpoint, kAttributesInterrupt, buffer.data(),
                                              static_cast<uint32_t>(buffer.size()), kit::kInfiniteTimeout, bg.moved);
            bg.done.store(true);
        });
    }

    platform::RealClock clock_;
    std::unique_ptr<UsbfsTestbed> bed_;
    EmulatedCard* card_ = nullptr;
    std::unique_ptr<kit::Backend> backend_;
    std::unique_ptr<kit::DeviceConnection> connection_;
};

}  // namespace quor::usbfs

#endif
