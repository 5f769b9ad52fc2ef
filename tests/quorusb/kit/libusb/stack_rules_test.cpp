// Rules of the real host stack, through the card library and the real libusb
// code against the simulated card on umockdev's emulated /dev/bus/usb: a
// control data stage is at most 4096 bytes (libusb refuses a longer one
// before anything is sent), and an endpoint that stalled stays halted until
// the host clears it.
#include "sim_card_over_libusb.h"

#include "QuorUsb.h"

#include "cardsim/sim_card.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quor::usbfs {
namespace {

using Bytes = std::vector<uint8_t>;
using cardsim::FaultKind;

constexpr uint8_t kReplyEndpoint = 0x82;
constexpr uint8_t kCommandEndpoint = 0x04;
constexpr uint8_t kInterruptEndpoint = 0x81;
constexpr uint32_t kTimeOutMs = 200;
// Generous: this only keeps a broken build from hanging the suite.
constexpr uint32_t kReturnLimitMs = 30000;

class StackRulesOverLibusb : public SimCardOverLibusb {
protected:
    uint32_t endpointTimeOutMs() const override { return kTimeOutMs; }
};

TEST_F(StackRulesOverLibusb, ASixteenKibEepromRangeGoesInPiecesAndReadsBackExactly)
{
    constexpr uint32_t kAddress = 0x1000, kLength = 16384;
    Bytes image(kLength);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    ASSERT_EQ(device_->progEEProm(image.data(), kLength, kAddress), 0);
    EXPECT_EQ(card().eeprom(kAddress, kLength), image);
    Bytes back(kLength);
    ASSERT_EQ(device_->readEEProm(back.data(), kLength, kAddress), 0);
    EXPECT_EQ(back, image);

    unsigned pieces = 0;
    for (const cardsim::RecordedTransfer& t : card().transfers()) {
        if (!t.control || t.setup.bRequest != 0xA2) continue;
        EXPECT_LE(t.setup.wLength, 4096u);
        EXPECT_EQ(t.setup.wValue, kAddress + 4096 * (pieces % 4));
        ++pieces;
    }
    EXPECT_EQ(pieces, 8u);
}

// libusb refuses the longer data stage itself: nothing reaches the card, and
// the caller learns it before anything is sent.
TEST_F(StackRulesOverLibusb, RequestsThatCannotBeSplitAreRefusedOver4096Bytes)
{
    Bytes data(4097, 0x11);
    EXPECT_EQ(device_->loadFpga(data.data(), 4097, 0), 1);
    EXPECT_EQ(device_->writeI2C(data.data(), 4097, 0x50), 1);
    EXPECT_TRUE(card().transfers().empty());
    EXPECT_EQ(device_->loadFpga(data.data(), 4096, 0), 0);
    ASSERT_EQ(card().loadFpgaData().size(), 1u);
    EXPECT_EQ(card().loadFpgaData()[0], Bytes(4096, 0x11));
}

// After a stalled reply the endpoint stays halted on the card; the library
// clears the halt before it reads there again.
TEST_F(StackRulesOverLibusb, AfterAStalledTransferTheNextRegisterAccessWorks)
{
    const struct {
        const char* what;
        uint8_t endpoint;
        uint32_t count;  // registers in the failing access
        bool write;
    } cases[] = {
        {"one reply", kReplyEndpoint, 1, false},
        {"a reply within a run", kReplyEndpoint, 16, false},
        {"one command", kCommandEndpoint, 1, true},
        {"a command within a run", kCommandEndpoint, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card().injectFault({c.endpoint, c.count == 1 ? 1u : 3u, FaultKind::Stall});
        std::vector<uint32_t> values(c.count, 0x5A5A5A5A);
        const int32_t rc = c.write ? device_->writeFpga(values.data(), c.count, 0x100, 0)
                                   : device_->readFpga(values.data(), c.count, 0x100, 0);
        EXPECT_EQ(rc, 6);
        EXPECT_TRUE(card().halted(c.endpoint));
        EXPECT_TRUE(usbfs::eventually([&] { return card_->inFlight() == 0; }, kReturnLimitMs));

        card().setFpgaRegister(0x44, 0x4444);
        uint32_t value = 0;
        EXPECT_EQ(device_->readFpga(&value, 1, 0x44, 0), 0);
        EXPECT_EQ(value, 0x4444u);
        EXPECT_FALSE(card().halted(c.endpoint));
        const uint32_t twelve[16] = {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12};
        EXPECT_EQ(device_->writeFpga(twelve, 16, 0x200, 0), 0);
        std::vector<uint32_t> back(16, 0);
        EXPECT_EQ(device_->readFpga(back.data(), 16, 0x200, 0), 0);
        EXPECT_EQ(back, std::vector<uint32_t>(16, 12));
    }
}

struct Calls {
    std::atomic<unsigned> count{0};
    static uint32_t handler(void* param)
    {
        ++static_cast<Calls*>(param)->count;
        return 0;
    }
};

TEST_F(StackRulesOverLibusb, AfterAStallOnTheInterruptEndpointTheNextInterruptIsDelivered)
{
    Calls calls;
    device_->InterruptRegisterHandler(&Calls::handler, &calls);
    card().injectFault({kInterruptEndpoint, 1, FaultKind::Stall});
    ASSERT_EQ(device_->InterruptStart(), 0);
    ASSERT_TRUE(usbfs::eventually(
        [] {
            for (const auto& t : card().transfers())
                if (t.endpoint == kInterruptEndpoint && t.status == kit::TransferStatus::Stalled) return true;
            return false;
        },
        kReturnLimitMs));
    card().raiseInterrupt({1, 2, 3, 4});
    EXPECT_TRUE(usbfs::eventually([&] { return calls.count.load() == 1; }, kReturnLimitMs));
    EXPECT_FALSE(card().halted(kInterruptEndpoint));
    EXPECT_EQ(device_->InterruptStop(), 0);
}

// InterruptStop resets the listener's pipe while its read is pending: the
// read is cancelled and waited for first, so the endpoint's reset is not
// refused and the data toggle stays in step: the first interrupt after the
// next start is delivered.
TEST_F(StackRulesOverLibusb, AfterStopAndStartTheNextInterruptIsDelivered)
{
    Calls calls;
    device_->InterruptRegisterHandler(&Calls::handler, &calls);
    for (unsigned round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(device_->InterruptStart(), 0);
        ASSERT_TRUE(card_->waitUntilPending(kInterruptEndpoint, kReturnLimitMs));
        EXPECT_EQ(device_->InterruptStop(), 0);
        ASSERT_EQ(device_->InterruptStart(), 0);
        card().raiseInterrupt({1, 2, 3, static_cast<uint8_t>(round)});
        EXPECT_TRUE(usbfs::eventually([&] { return calls.count.load() == round; }, kReturnLimitMs));
        EXPECT_EQ(device_->InterruptStop(), 0);
    }
    EXPECT_EQ(card_->refusedEndpointResets(), 0u);
}

// A port reset while the listener waits: its read is ended and waited for
// before the reset, not taken from under it by the kernel; it goes on
// listening after the reset, and the card answers as before.
TEST_F(StackRulesOverLibusb, AResetWhileTheListenerWaitsKeepsItListening)
{
    Calls calls;
    device_->InterruptRegisterHandler(&Calls::handler, &calls);
    ASSERT_EQ(device_->InterruptStart(), 0);
    ASSERT_TRUE(card_->waitUntilPending(kInterruptEndpoint, kReturnLimitMs));
    EXPECT_TRUE(device_->reset());
    EXPECT_TRUE(device_->reConnect());
    EXPECT_EQ(card_->kernelEndedUrbs(), 0u);

    ASSERT_TRUE(card_->waitUntilPending(kInterruptEndpoint, kReturnLimitMs));
    card().raiseInterrupt({5, 6, 7, 8});
    EXPECT_TRUE(usbfs::eventually([&] { return calls.count.load() == 1; }, kReturnLimitMs));
    card().setFpgaRegister(0x44, 0x4444);
    uint32_t value = 0;
    EXPECT_EQ(device_->readFpga(&value, 1, 0x44, 0), 0);
    EXPECT_EQ(value, 0x4444u);
    EXPECT_EQ(device_->InterruptStop(), 0);
    EXPECT_EQ(card_->kernelEndedUrbs(), 0u);
}

}  // namespace
}  // namespace quor::usbfs
