// What the WinUSB backend's tests share: the backend's real code against the
// model of Windows over the simulated card, and the card library on it.
// What the tests look at is what the card received and what the backend
// reports, and the calls Windows saw.
#ifndef QUOR_TESTS_WINUSB_TEST_FIXTURE_H
#define QUOR_TESTS_WINUSB_TEST_FIXTURE_H

#include "winusb_double.h"

#include "QuorUsb.h"

#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"

#include "kit/out_stream.h"
#include "kit/usb_ids.h"
#include "kit/winusb/winusb_backend.h"
#include "library_log.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quortest {

using quor::kit::OpenError;
using quor::kit::SetupPacket;
using quor::kit::TransferStatus;
using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kReplyEndpoint = 0x82;
inline constexpr uint8_t kCommandEndpoint = 0x04;
inline constexpr uint8_t kInterruptEndpoint = 0x81;
inline constexpr uint8_t kStreamEndpoint = 0x08;
inline constexpr uint8_t kAttributesBulk = 2;
inline constexpr uint8_t kAttributesInterrupt = 3;
// Generous: these only keep a broken build from hanging the suite.
inline constexpr auto kHangBound = std::chrono::seconds(30);

inline const Bytes kWriteCommand = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
inline const Bytes kReadCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};

inline cardsim::SimCard& card() { return cardsim::SimCard::instance(); }

// Waits (real time, bounded) until `done` holds.
inline bool eventually(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + kHangBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// What the card received on `endpoint` (OUT transfers), in order.
inline std::vector<Bytes> receivedOn(uint8_t endpoint)
{
    std::vector<Bytes> out;
    for (const cardsim::RecordedTransfer& t : card().transfers())
        if (!t.control && t.endpoint == endpoint) out.push_back(t.data);
    return out;
}

// The command that reads the register at `address` (one word).
inline Bytes readCommandFor(uint32_t address)
{
    return {0x00, 0x00, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0x00, 0x00, 0x00, 0x01};
}

inline uint32_t bigEndianWord(const Bytes& b) { return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]; }

inline std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class WinUsbBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quor::platform::setClock(&clock_);
        quorusb_cardsim_backend(&quor::platform::clock);
        card().powerCycle();
        card().setRecording(true);
        backend_ = quor::kit::makeWinUsbBackend(windows_.api());
    }

    void TearDown() override
    {
        connection_.reset();
        backend_.reset();
        quor::platform::setClock(nullptr);
    }

    quor::kit::DeviceConnection& open()
    {
        OpenError error = OpenError::Failed;
        connection_ = backend_->open(quor::kit::kPrimaryInterfaceGuid, 0, error);
        EXPECT_EQ(error, OpenError::None);
        if (!connection_) throw std::runtime_error("card did not open");
        return *connection_;
    }

    TransferStatus bulk(uint8_t endpoint, Bytes& data, uint32_t timeoutMs, uint32_t& moved)
    {
        return connection_->transfer(endpoint, kAttributesBulk, data.data(), static_cast<uint32_t>(data.size()),
                                     timeoutMs, moved);
    }

    // A read on `endpoint` on a thread of its own.
    struct Background {
        std::thread thread;
        std::atomic<bool> done{false};
        TransferStatus status = TransferStatus::Failed;
        uint32_t moved = 99;
        Bytes buffer = Bytes(64, 0);

        bool waitDone()
        {
            if (!eventually([this] { return done.load(); })) return false;
            thread.join();
            return true;
        }
    };

    void startRead(Background& bg, uint8_t endpoint, uint8_t attributes)
    {
        bg.thread = std::thread([&bg, endpoint, attributes, this] {
            bg.status = connection_->transfer(endpoint, attributes, bg.buffer.data(),
                                              static_cast<uint32_t>(bg.buffer.size()), quor::kit::kInfiniteTimeout,
                                              bg.moved);
            bg.done.store(true);
        });
    }

    static bool pendingInCard(uint8_t endpoint)
    {
        return eventually([endpoint] { return card().pendingTransfers(endpoint) > 0; });
    }

    quor::platform::VirtualClock clock_{1000000};
    WinUsbDouble windows_;
    std::unique_ptr<quor::kit::Backend> backend_;
    std::unique_ptr<quor::kit::DeviceConnection> connection_;
};

// The card library on the WinUSB backend.
class CardLibraryOverWinUsb : public WinUsbBackendTest {
protected:
    void SetUp() override
    {
        WinUsbBackendTest::SetUp();
        quor::kit::setActiveBackend(backend_.get());
        quor::kit::setActiveWinUsbApi(&windows_.api());
    }
    void TearDown() override
    {
        quor::kit::setActiveWinUsbApi(nullptr);
        quor::kit::setActiveBackend(nullptr);
        WinUsbBackendTest::TearDown();
    }
};

}  // namespace quortest

#endif
