// The simulated card driven through the backend interface, as the kit drives
// it: the fixture the card's own tests share. Expected bytes are written out
// by hand in the tests, never produced by the library's encoders.
#ifndef TESTS_CARDSIM_CARD_FIXTURE_H
#define TESTS_CARDSIM_CARD_FIXTURE_H

#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cardsim_test {

using cardsim::Fault;
using cardsim::FaultKind;
using cardsim::SimCard;
using quor::kit::DeviceConnection;
using quor::kit::OpenError;
using quor::kit::SetupPacket;
using quor::kit::TransferStatus;
using Bytes = std::vector<uint8_t>;

// Bit 7 of an endpoint address gives the direction: 0x82 and 0x81 carry data to the host, 0x04 and
// 0x08 carry it to the card.
constexpr uint8_t kReply = 0x82, kCommand = 0x04, kInterrupt = 0x81, kConfig = 0x08;
constexpr uint32_t kTimeoutMs = 1000;
constexpr uint32_t kGen3StreamBytes = 21465258;

// The card is one process-wide instance, so SetUp power-cycles it to drop what the previous test
// left. Each test then gets its own connection and virtual clock.
class CardSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the card is cycled and opened, so time-outs and delays run on clock_
        // and not on real time.
        quor::platform::setClock(&clock_);
        card_.powerCycle();
        // Must follow powerCycle(), which turns recording off.
        card_.setRecording(true);
        conn_ = open();
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
        // The connection closes while clock_ is still installed, and the global pointer is dropped
        // before clock_ is destroyed with the fixture.
        conn_.reset();
        quor::platform::setClock(nullptr);
    }

    static std::unique_ptr<DeviceConnection> open()
    {
        OpenError e = OpenError::Failed;
        return quorusb_cardsim_backend(&quor::platform::clock)->open(quor::kit::kPrimaryInterfaceGuid, 0, e);
    }

    TransferStatus out(uint8_t ep, Bytes bytes, uint32_t* moved = nullptr, uint32_t timeoutMs = kTimeoutMs)
    {
        uint32_t n = 0;
        const TransferStatus s = conn_->transfer(ep, USB_ATTR_BULK, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                 timeoutMs, n);
        if (moved) *moved = n;
        return s;
    }

    TransferStatus in(uint8_t ep, uint32_t length, Bytes& got, uint32_t timeoutMs = kTimeoutMs,
                      DeviceConnection* c = nullptr)
    {
        // The 0xEE fill exposes bytes that are counted in n but were not written. The resize then
        // leaves just the n bytes reported, so a comparison of got checks the count too.
        got.assign(length, 0xEE);
        uint32_t n = 0;
        const TransferStatus s = (c ? c : conn_.get())->transfer(ep, USB_ATTR_BULK, got.data(), length, timeoutMs, n);
        got.resize(n);
        return s;
    }

    TransferStatus vendorOut(uint8_t request, uint16_t value, uint16_t index, Bytes data, uint32_t* moved = nullptr)
    {
        // The length field is 16 bits wide, so data has to stay below 65536 bytes.
        SetupPacket s{0x40, request, value, index, static_cast<uint16_t>(data.size())};
        uint32_t n = 0;
        const TransferStatus st = conn_->control(s, data.empty() ? nullptr : data.data(), kTimeoutMs, n);
        if (moved) *moved = n;
        return st;
    }

    TransferStatus vendorIn(uint8_t request, uint16_t value, uint16_t index, uint16_t length, Bytes& got)
    {
        SetupPacket s{0xC0, request, value, index, length};
        got.assign(length, 0xEE);
        uint32_t n = 0;
        const TransferStatus st = conn_->control(s, got.empty() ? nullptr : got.data(), kTimeoutMs, n);
        got.resize(n);
        return st;
    }

    // Streams `total` bytes to the configuration endpoint in 512-byte
    // transfers; the last one carries only what is left.
    void stream(uint32_t total)
    {
        static Bytes chunk(512, 0x5A);
        // A total of 21465258 makes 41924 full transfers and a last one of 170 bytes.
        for (uint32_t sent = 0; sent < total; sent += 512) {
            uint32_t n = 0;
            const uint32_t len = std::min<uint32_t>(512, total - sent);
            ASSERT_EQ(conn_->transfer(kConfig, USB_ATTR_BULK, chunk.data(), len, kTimeoutMs, n),
                      TransferStatus::Completed);
        }
    }

    // Tests bit 7 of byte 8 in the ten-byte SFR block. Each call counts as a poll on the card: it
    // ends the running stream and advances the count that donePinRisesAtPoll is compared with.
    bool donePin()
    {
        Bytes sfr;
        EXPECT_EQ(vendorIn(0xB8, 0, 0, 10, sfr), TransferStatus::Completed);
        return sfr.size() == 10 && (sfr[8] & 0x80) != 0;
    }

    quor::platform::VirtualClock clock_;
    SimCard& card_ = SimCard::instance();
    std::unique_ptr<DeviceConnection> conn_;
};

}  // namespace cardsim_test

#endif
