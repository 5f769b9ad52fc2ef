// The WinUSB backend end to end: its real code against the model of Windows
// over the simulated card. What the tests look at is what the card received
// and what the backend reports, and the calls Windows saw.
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
namespace {

using quor::kit::OpenError;
using quor::kit::SetupPacket;
using quor::kit::TransferStatus;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReplyEndpoint = 0x82;
constexpr uint8_t kCommandEndpoint = 0x04;
constexpr uint8_t kInterruptEndpoint = 0x81;
constexpr uint8_t kStreamEndpoint = 0x08;
constexpr uint8_t kAttributesBulk = 2;
constexpr uint8_t kAttributesInterrupt = 3;
// Generous: these only keep a broken build from hanging the suite.
constexpr auto kHangBound = std::chrono::seconds(30);

const Bytes kWriteCommand = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
const Bytes kReadCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};

cardsim::SimCard& card() { return cardsim::SimCard::instance(); }

// Waits (real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + kHangBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// What the card received on `endpoint` (OUT transfers), in order.
std::vector<Bytes> receivedOn(uint8_t endpoint)
{
    std::vector<Bytes> out;
    for (const cardsim::RecordedTransfer& t : card().transfers())
        if (!t.control && t.endpoint == endpoint) out.push_back(t.data);
    return out;
}

// The command that reads the register at `address` (one word).
Bytes readCommandFor(uint32_t address)
{
    return {0x00, 0x00, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0x00, 0x00, 0x00, 0x01};
}

uint32_t bigEndianWord(const Bytes& b) { return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]; }

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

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

TEST_F(WinUsbBackendTest, FindsTheCardsByInterfaceGuidInSetupDisOrder)
{
    card().settings().cards = 2;
    EXPECT_EQ(backend_->deviceCount(quor::kit::kPrimaryInterfaceGuid), 2u);
    EXPECT_EQ(backend_->deviceCount(quor::kit::kFallbackInterfaceGuid), 0u);

    const std::vector<quor::kit::DeviceSummary> cards = backend_->list(quor::kit::kPrimaryInterfaceGuid);
    ASSERT_EQ(cards.size(), 2u);
    const std::u16string serials[] = {u"KELSIM0000000001", u"KELSIM0000000002"};
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cards[i].devicePath, narrow(WinUsbDouble::pathOf(serials[i])));
        EXPECT_EQ(cards[i].vendorId, quor::kit::kDefaultPrimaryId.vendor);
        EXPECT_EQ(cards[i].productId, quor::kit::kDefaultPrimaryId.product);
        EXPECT_EQ(cards[i].serialNumber, serials[i]);

        OpenError error = OpenError::Failed;
        auto connection = backend_->open(quor::kit::kPrimaryInterfaceGuid, i, error);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->info().serialNumber, serials[i]);
        EXPECT_EQ(connection->info().devicePath, cards[i].devicePath);
    }

    // One past the last card is not there.
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(quor::kit::kPrimaryInterfaceGuid, 2, error), nullptr);
    EXPECT_EQ(error, OpenError::NotFound);
    EXPECT_EQ(backend_->open(quor::kit::kFallbackInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::NotFound);
    // Every device information set, file and WinUSB handle was given back.
    EXPECT_EQ(windows_.openHandles(), 0u);
}

TEST_F(WinUsbBackendTest, OpenReadsDescriptorsStringsAndSetsThePipePolicies)
{
    quor::kit::DeviceInfo model;
    {
        OpenError error = OpenError::Failed;
        auto direct = quorusb_cardsim_backend(nullptr)->open(quor::kit::kPrimaryInterfaceGuid, 0, error);
        ASSERT_NE(direct, nullptr);
        model = direct->info();
    }
    const quor::kit::DeviceInfo& info = open().info();
    EXPECT_EQ(info.deviceDescriptor, model.deviceDescriptor);
    EXPECT_EQ(info.configDescriptors, model.configDescriptors);
    EXPECT_EQ(info.activeConfigIndex, 0);
    EXPECT_EQ(info.interfaceNumber, 0);
    EXPECT_EQ(info.manufacturer, model.manufacturer);
    EXPECT_EQ(info.product, model.product);
    EXPECT_EQ(info.serialNumber, model.serialNumber);
    EXPECT_EQ(info.devicePath, narrow(WinUsbDouble::pathOf(model.serialNumber)));
    EXPECT_FALSE(info.deviceName.empty());

    // A short packet ends a read, nothing is added after a write of whole
    // packets, a stall stays until cleared, no time-out of the driver's own.
    for (uint8_t in : {kReplyEndpoint, kInterruptEndpoint}) {
        EXPECT_EQ(windows_.pipePolicy(in, IGNORE_SHORT_PACKETS), 0u);
        EXPECT_EQ(windows_.pipePolicy(in, AUTO_CLEAR_STALL), 0u);
        EXPECT_EQ(windows_.pipePolicy(in, ALLOW_PARTIAL_READS), 0u);
        EXPECT_EQ(windows_.pipePolicy(in, PIPE_TRANSFER_TIMEOUT), 0u);
    }
    for (uint8_t out : {kCommandEndpoint, kStreamEndpoint}) {
        EXPECT_EQ(windows_.pipePolicy(out, SHORT_PACKET_TERMINATE), 0u);
        EXPECT_EQ(windows_.pipePolicy(out, PIPE_TRANSFER_TIMEOUT), 0u);
    }
}

TEST_F(WinUsbBackendTest, CloseFreesTheWinUsbHandleThenTheFile)
{
    open();
    windows_.clearCalls();
    connection_.reset();
    EXPECT_EQ(windows_.calls(), (std::vector<std::string>{"WinUsb_Free", "CloseHandle"}));
    EXPECT_EQ(windows_.openHandles(), 0u);
    // The card is free for the next program.
    EXPECT_EQ(card().openConnections(), 0u);
}

TEST_F(WinUsbBackendTest, CardHeldByAnotherProgramIsBusy)
{
    card().settings().heldElsewhere = true;
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(quor::kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Busy);
    // Listed all the same, by its path.
    const auto cards = backend_->list(quor::kit::kPrimaryInterfaceGuid);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].vendorId, quor::kit::kDefaultPrimaryId.vendor);
    EXPECT_EQ(cards[0].productId, quor::kit::kDefaultPrimaryId.product);

    // The same through the card library, as kel-card sees it.
    quor::kit::setActiveBackend(backend_.get());
    {
        CQuorUSBDevice device;
        EXPECT_FALSE(device.open(0));
        EXPECT_EQ(device.lastOpenError(), QuorOpenError::Busy);
    }
    card().settings().heldElsewhere = false;
    {
        // This program holds it now: a second open is refused.
        CQuorUSBDevice first;
        ASSERT_TRUE(first.open(0));
        CQuorUSBDevice second;
        EXPECT_FALSE(second.open(0));
        EXPECT_EQ(second.lastOpenError(), QuorOpenError::Busy);
    }
    quor::kit::setActiveBackend(nullptr);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

TEST_F(WinUsbBackendTest, VendorRequestsCarryDataBothWaysAndAnUnknownOneStalls)
{
    quor::kit::DeviceConnection& c = open();
    Bytes written(16);
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(0xA0 + i);
    uint32_t moved = 0;
    ASSERT_EQ(c.control({0x40, 0xA2, 0x0100, 0x0000, 16}, written.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 16u);
    Bytes read(16, 0);
    ASSERT_EQ(c.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, read.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 16u);
    EXPECT_EQ(read, written);
    EXPECT_EQ(card().eeprom(0x0100, 16), written);

    uint8_t byte = 0;
    EXPECT_EQ(c.control({0xC0, 0x01, 0, 0, 1}, &byte, 1000, moved), TransferStatus::Stalled);
    EXPECT_EQ(moved, 0u);
    // The default pipe has no time-out of its own: the backend's wait is
    // the transfer's.
    EXPECT_EQ(windows_.pipePolicy(0, PIPE_TRANSFER_TIMEOUT), 0u);
}

// A card that never answers a control request: the transfer ends at its
// time-out, at an abort from another thread, or when the card is closed, each
// by a cancel of that transfer alone, and the card answers the next one.
TEST_F(WinUsbBackendTest, ControlTransferToACardThatNeverAnswersEndsAtItsTimeOutAnAbortOrAClose)
{
    enum class End { TimeOut, Abort, Close };
    struct Case {
        const char* name;
        End end;
        uint32_t timeoutMs;
        TransferStatus status;
    };
    const Case cases[] = {
        {"time-out", End::TimeOut, 250, TransferStatus::TimedOut},
        {"abort of the control endpoint", End::Abort, quor::kit::kInfiniteTimeout, TransferStatus::Cancelled},
        {"close", End::Close, quor::kit::kInfiniteTimeout, TransferStatus::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quor::kit::DeviceConnection& connection = open();
        windows_.nakPipe(0, true);
        windows_.clearCalls();
        const uint64_t before = clock_.nowUs();
        std::atomic<bool> done{false};
        TransferStatus status = TransferStatus::Failed;
        uint32_t moved = 99;
        Bytes read(16, 0);
        std::thread caller([&] {
            status = connection.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, read.data(), c.timeoutMs, moved);
            done.store(true);
        });
        if (c.end != End::TimeOut) {
            ASSERT_TRUE(eventually([this] { return windows_.inFlight(0) == 1; }));
            // As the card library's close does: both control addresses.
            connection.abort(0x80);
            if (c.end == End::Close) connection.abort(0x00);
        }
        ASSERT_TRUE(eventually([&] { return done.load(); })) << "the transfer did not end";
        caller.join();
        const uint64_t tookUs = clock_.nowUs() - before;
        if (c.end == End::Close) connection_.reset();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(moved, 0u);
        if (c.end == End::TimeOut) EXPECT_GE(tookUs, 250000u);
        else EXPECT_LT(tookUs, 100000u);
        const auto calls = windows_.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "CancelIoEx"), calls.end());
        EXPECT_EQ(windows_.inFlight(0), 0u);
        windows_.nakPipe(0, false);
        if (c.end == End::Close) {
            EXPECT_EQ(windows_.openHandles(), 0u);
            continue;
        }
        // The card answers the next request.
        EXPECT_EQ(connection.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, read.data(), 1000, moved),
                  TransferStatus::Completed);
        EXPECT_EQ(moved, 16u);
        connection_.reset();
    }
}

// Another thread's control request does not wait behind one the card never
// answers: the default pipe is not held by a time-out policy.
TEST_F(WinUsbBackendTest, AnAbortedControlTransferEndsAloneAndNothingWaitsOutATimeOut)
{
    quor::kit::DeviceConnection& c = open();
    windows_.nakPipe(0, true);
    std::atomic<int> ended{0};
    TransferStatus first = TransferStatus::Failed, second = TransferStatus::Failed;
    uint32_t moved = 0;
    Bytes a(16, 0), b(16, 0);
    std::thread one([&] {
        first = c.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, a.data(), quor::kit::kInfiniteTimeout, moved);
        ++ended;
    });
    std::thread two([&] {
        uint32_t m = 0;
        second = c.control({0xC0, 0xA2, 0x0200, 0x0000, 16}, b.data(), quor::kit::kInfiniteTimeout, m);
        ++ended;
    });
    ASSERT_TRUE(eventually([this] { return windows_.inFlight(0) == 2; }));
    const uint64_t before = clock_.nowUs();
    c.abort(0x00);
    ASSERT_TRUE(eventually([&] { return ended.load() == 2; }));
    one.join();
    two.join();
    EXPECT_EQ(first, TransferStatus::Cancelled);
    EXPECT_EQ(second, TransferStatus::Cancelled);
    EXPECT_LT(clock_.nowUs() - before, 100000u);
    windows_.nakPipe(0, false);
}

TEST_F(WinUsbBackendTest, RegisterWriteThenReadOverTheBulkPipes)
{
    open();
    uint32_t moved = 0;
    Bytes write = kWriteCommand, read = kReadCommand;
    ASSERT_EQ(bulk(kCommandEndpoint, write, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 12u);
    ASSERT_EQ(bulk(kCommandEndpoint, read, 1000, moved), TransferStatus::Completed);
    // A reply shorter than asked completes with the bytes that came.
    Bytes reply(512, 0xEE);
    ASSERT_EQ(bulk(kReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    ASSERT_EQ(moved, 4u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(receivedOn(kCommandEndpoint), (std::vector<Bytes>{kWriteCommand, kReadCommand}));
    EXPECT_EQ(card().fpgaRegister(0x10), 0x12345678u);
}

TEST_F(WinUsbBackendTest, ReadWithNothingToReadTimesOutIsAbortedAndTheCardStaysUsable)
{
    open();
    for (uint32_t limitMs : {100u, 0u}) {
        SCOPED_TRACE(limitMs);
        windows_.clearCalls();
        const uint64_t before = clock_.nowUs();
        Bytes reply(64, 0);
        uint32_t moved = 99;
        EXPECT_EQ(bulk(kReplyEndpoint, reply, limitMs, moved), TransferStatus::TimedOut);
        EXPECT_EQ(moved, 0u);
        EXPECT_GE(clock_.nowUs() - before, std::max<uint64_t>(limitMs, 1) * 1000);
        const auto calls = windows_.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "WinUsb_AbortPipe"), calls.end());
        EXPECT_EQ(card().pendingTransfers(kReplyEndpoint), 0u);
    }
    // The aborted read left nothing behind: a register read still pairs up.
    uint32_t moved = 0;
    Bytes write = kWriteCommand, read = kReadCommand, reply(4, 0);
    ASSERT_EQ(bulk(kCommandEndpoint, write, 1000, moved), TransferStatus::Completed);
    ASSERT_EQ(bulk(kCommandEndpoint, read, 1000, moved), TransferStatus::Completed);
    ASSERT_EQ(bulk(kReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(reply, (Bytes{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(WinUsbBackendTest, CardFaultsComeBackAsTheKitsOutcomes)
{
    struct Case {
        const char* name;
        cardsim::Fault fault;
        bool control;          // a vendor read, else a register write on the command pipe
        TransferStatus status;
        uint32_t moved;
    };
    const Case cases[] = {
        {"stall", {kCommandEndpoint, 1, cardsim::FaultKind::Stall}, false, TransferStatus::Stalled, 0},
        {"bus error", {kCommandEndpoint, 1, cardsim::FaultKind::Fail}, false, TransferStatus::Failed, 0},
        {"short", {kCommandEndpoint, 1, cardsim::FaultKind::Short, 5}, false, TransferStatus::Completed, 7},
        {"control slower than its time-out", {cardsim::kControlIn, 1, cardsim::FaultKind::Delay, 0, 5000}, true,
         TransferStatus::TimedOut, 0},
        {"control stall", {cardsim::kControlIn, 1, cardsim::FaultKind::Stall}, true, TransferStatus::Stalled, 0},
        {"unplug", {kCommandEndpoint, 1, cardsim::FaultKind::Unplug}, false, TransferStatus::NoDevice, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card().powerCycle();
        connection_.reset();
        open();
        card().injectFault(c.fault);
        uint32_t moved = 99;
        if (c.control) {
            Bytes read(16, 0);
            EXPECT_EQ(connection_->control({0xC0, 0xA2, 0x0100, 0x0000, 16}, read.data(), 1000, moved), c.status);
        } else {
            Bytes write = kWriteCommand;
            EXPECT_EQ(bulk(kCommandEndpoint, write, 1000, moved), c.status);
        }
        EXPECT_EQ(moved, c.moved);
    }
}

TEST_F(WinUsbBackendTest, PendingInterruptReadEndsWithTheCardsMessageOrAnAbortFromAnotherThread)
{
    quor::kit::DeviceConnection& c = open();
    Background first;
    startRead(first, kInterruptEndpoint, kAttributesInterrupt);
    ASSERT_TRUE(pendingInCard(kInterruptEndpoint));
    card().raiseInterrupt({0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_TRUE(first.waitDone()) << "the message did not end the transfer";
    EXPECT_EQ(first.status, TransferStatus::Completed);
    ASSERT_EQ(first.moved, 4u);
    EXPECT_EQ(Bytes(first.buffer.begin(), first.buffer.begin() + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    Background listener;
    startRead(listener, kInterruptEndpoint, kAttributesInterrupt);
    ASSERT_TRUE(pendingInCard(kInterruptEndpoint));
    EXPECT_FALSE(listener.done.load());
    c.abort(kInterruptEndpoint);
    ASSERT_TRUE(listener.waitDone()) << "abort did not end the transfer";
    EXPECT_EQ(listener.status, TransferStatus::Cancelled);
    EXPECT_EQ(listener.moved, 0u);

    // Other pipes were not touched.
    uint32_t moved = 0;
    Bytes read = kReadCommand;
    EXPECT_EQ(bulk(kCommandEndpoint, read, 1000, moved), TransferStatus::Completed);
}

TEST_F(WinUsbBackendTest, UnplugDuringATransferReportsNoDevice)
{
    open();
    Background listener;
    startRead(listener, kInterruptEndpoint, kAttributesInterrupt);
    ASSERT_TRUE(pendingInCard(kInterruptEndpoint));
    card().unplug();
    ASSERT_TRUE(listener.waitDone()) << "unplug did not end the transfer";
    EXPECT_EQ(listener.status, TransferStatus::NoDevice);

    // Every later request fails the same way; closing is safe, and the card
    // is no longer listed.
    uint32_t moved = 0;
    Bytes read = kReadCommand;
    EXPECT_EQ(bulk(kCommandEndpoint, read, 1000, moved), TransferStatus::NoDevice);
    connection_.reset();
    EXPECT_EQ(backend_->deviceCount(quor::kit::kPrimaryInterfaceGuid), 0u);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

TEST_F(WinUsbBackendTest, PipeResetAndAlternateSettingReachTheDriverAndPortResetIsRefused)
{
    quor::kit::DeviceConnection& c = open();
    EXPECT_TRUE(c.resetPipe(kReplyEndpoint));
    EXPECT_FALSE(c.resetPipe(0x03));  // not a pipe of the interface
    EXPECT_TRUE(c.setAltSetting(0));
    EXPECT_FALSE(c.setAltSetting(1));  // the card has one setting only
    EXPECT_EQ(c.currentAltSetting(), 0);
    EXPECT_FALSE(c.reset());
    EXPECT_FALSE(c.reconnect());
    uint32_t moved = 0;
    Bytes read = kReadCommand;
    EXPECT_EQ(bulk(kCommandEndpoint, read, 1000, moved), TransferStatus::Completed);
}

TEST_F(WinUsbBackendTest, QueueAbortedFromAnotherThreadTakesNothingMoreAndTheCardGetsNothingAfterTheGap)
{
    quor::kit::DeviceConnection& c = open();
    Bytes chunk(512, 0x5A);
    {
        auto queue = c.queueOut(kStreamEndpoint, 1000);
        queue->submit(chunk.data(), 512);
        ASSERT_TRUE(eventually([this] { return windows_.inFlight(kStreamEndpoint) == 0; }));
        windows_.holdPipe(kStreamEndpoint, true);
        for (int i = 0; i < 3; ++i) queue->submit(chunk.data(), 512);
        EXPECT_EQ(windows_.inFlight(kStreamEndpoint), 3u);
        std::thread aborter([&c] { c.abort(kStreamEndpoint); });
        aborter.join();
        windows_.holdPipe(kStreamEndpoint, false);
        queue->submit(chunk.data(), 512);  // behind the gap: never sent
        ASSERT_EQ(queue->queued(), 5u);
        uint32_t moved = 99;
        EXPECT_EQ(queue->waitOldest(moved), TransferStatus::Completed);
        EXPECT_EQ(moved, 512u);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(queue->waitOldest(moved), TransferStatus::Cancelled);
            EXPECT_EQ(moved, 0u);
        }
    }
    EXPECT_EQ(receivedOn(kStreamEndpoint), std::vector<Bytes>{chunk});
    EXPECT_EQ(windows_.inFlight(kStreamEndpoint), 0u);
    // A new queue on the endpoint starts afresh.
    auto queue = c.queueOut(kStreamEndpoint, 1000);
    queue->submit(chunk.data(), 512);
    uint32_t moved = 0;
    EXPECT_EQ(queue->waitOldest(moved), TransferStatus::Completed);
    EXPECT_EQ(receivedOn(kStreamEndpoint).size(), 2u);
}

TEST_F(WinUsbBackendTest, WriteTheCardNeverTakesTimesOutAndAQueueTakesNothingAfterIt)
{
    quor::kit::DeviceConnection& c = open();
    windows_.nakPipe(kCommandEndpoint, true);
    Bytes write = kWriteCommand;
    uint32_t moved = 99;
    uint64_t before = clock_.nowUs();
    EXPECT_EQ(bulk(kCommandEndpoint, write, 250, moved), TransferStatus::TimedOut);
    EXPECT_EQ(moved, 0u);
    EXPECT_GE(clock_.nowUs() - before, 250000u);

    Bytes chunk(512, 0x5A);
    {
        auto queue = c.queueOut(kCommandEndpoint, 100);
        for (int i = 0; i < 3; ++i) queue->submit(chunk.data(), 512);
        before = clock_.nowUs();
        EXPECT_EQ(queue->waitOldest(moved), TransferStatus::TimedOut);
        EXPECT_GE(clock_.nowUs() - before, 100000u);
        windows_.nakPipe(kCommandEndpoint, false);
        // Those behind it went with it, and nothing more is taken: it would
        // reach the card after the gap.
        queue->submit(chunk.data(), 512);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(queue->waitOldest(moved), TransferStatus::Cancelled);
        }
    }
    EXPECT_TRUE(receivedOn(kCommandEndpoint).empty());
    // The pipe works again.
    EXPECT_EQ(bulk(kCommandEndpoint, write, 250, moved), TransferStatus::Completed);
    EXPECT_EQ(receivedOn(kCommandEndpoint), std::vector<Bytes>{kWriteCommand});
}

// What Windows answers, translated once: each code to the outcome the card
// library reports.
TEST_F(WinUsbBackendTest, WinUsbInitializeOnACardThatLeftIsAGoneCard)
{
    windows_.failCall("WinUsb_Initialize", ERROR_BAD_COMMAND);
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(quor::kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Gone);
    quor::kit::setActiveBackend(backend_.get());
    {
        CQuorUSBDevice device;
        EXPECT_FALSE(device.open(0));
        EXPECT_EQ(device.lastOpenError(), QuorOpenError::Gone);
    }
    quor::kit::setActiveBackend(nullptr);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

TEST_F(WinUsbBackendTest, AReadTheCardSendsMoreThanAskedIsAnOverflow)
{
    open();
    card().raiseInterrupt({0xDE, 0xAD, 0xBE, 0xEF});
    Bytes two(2, 0);
    uint32_t moved = 99;
    EXPECT_EQ(connection_->transfer(kInterruptEndpoint, kAttributesInterrupt, two.data(), 2, 1000, moved),
              TransferStatus::Overflow);
}

// Open goes on where Windows cannot tell the alternate setting or refuses a
// pipe policy: setting 0, and a line in the library log for each policy.
TEST_F(WinUsbBackendTest, OpenGoesOnWithoutTheAlternateSettingOrAPipePolicy)
{
    windows_.failCall("WinUsb_GetCurrentAlternateSetting", ERROR_GEN_FAILURE);
    open();
    EXPECT_EQ(windows_.pipePolicy(kReplyEndpoint, AUTO_CLEAR_STALL), 0u);
    EXPECT_EQ(windows_.pipePolicy(kReplyEndpoint, ALLOW_PARTIAL_READS), 0u);
    connection_.reset();
    windows_.failCall("WinUsb_GetCurrentAlternateSetting", 0);

    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    std::FILE* previous = quor::setLibraryLog(log);
    windows_.failCall("WinUsb_SetPipePolicy", ERROR_INVALID_PARAMETER);
    OpenError error = OpenError::Failed;
    connection_ = backend_->open(quor::kit::kPrimaryInterfaceGuid, 0, error);
    windows_.failCall("WinUsb_SetPipePolicy", 0);
    quor::setLibraryLog(previous);
    EXPECT_EQ(error, OpenError::None);
    ASSERT_NE(connection_, nullptr);
    std::fflush(log);
    std::rewind(log);
    std::string text;
    for (int ch; (ch = std::fgetc(log)) != EOF;) text.push_back(static_cast<char>(ch));
    std::fclose(log);
    for (const char* line : {"WinUSB: pipe 0x00: pipe policy PIPE_TRANSFER_TIMEOUT could not be set (error 87)",
                             "WinUSB: pipe 0x82: pipe policy AUTO_CLEAR_STALL could not be set (error 87)",
                             "WinUSB: pipe 0x04: pipe policy SHORT_PACKET_TERMINATE could not be set (error 87)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The card works all the same.
    uint32_t moved = 0;
    Bytes write = kWriteCommand;
    EXPECT_EQ(bulk(kCommandEndpoint, write, 1000, moved), TransferStatus::Completed);
}

TEST_F(WinUsbBackendTest, StringsAreAskedInTheCardsFirstLanguage)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> table;
        uint16_t asked;
    };
    const Case cases[] = {
        {"German first", {0x0407, 0x0409}, 0x0407},
        {"US English", {0x0409}, 0x0409},
        {"no table", {}, 0x0409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows_.setLanguages(c.table);
        windows_.clearCalls();
        const quor::kit::DeviceInfo& info = open().info();
        EXPECT_EQ(info.serialNumber, u"KELSIM0000000001");
        EXPECT_FALSE(info.manufacturer.empty());
        EXPECT_FALSE(info.product.empty());
        connection_.reset();
        const auto listed = backend_->list(quor::kit::kPrimaryInterfaceGuid);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].serialNumber, u"KELSIM0000000001");
        const std::vector<uint16_t> asked = windows_.stringLanguages();
        // Three strings at the open and three for the listing, all in that language.
        EXPECT_EQ(asked, std::vector<uint16_t>(6, c.asked));
    }
}

// ---------------------------------------------------------------------------
// Reads queued on a pipe.

// A run's reads all handed to WinUSB before the first result is taken: the
// card answers them in the order they were made, each into its own buffer.
TEST_F(WinUsbBackendTest, ThirtyTwoRegisterReadsInFlightTogetherTakeTheirValuesInOrder)
{
    quor::kit::DeviceConnection& c = open();
    constexpr uint32_t kReads = 32, kFirst = 0x140;
    for (uint32_t i = 0; i < kReads; ++i) card().setFpgaRegister(kFirst + i, 0xC0DE0000u + i * 0x101u);
    std::vector<Bytes> commands, replies(kReads, Bytes(4, 0xEE));
    for (uint32_t i = 0; i < kReads; ++i) commands.push_back(readCommandFor(kFirst + i));
    card().clearTransfers();
    windows_.holdPipe(kReplyEndpoint, true);
    {
        auto out = c.queueOut(kCommandEndpoint, 1000);
        auto in = c.queueIn(kReplyEndpoint, 1000);
        for (uint32_t i = 0; i < kReads; ++i) {
            out->submit(commands[i].data(), 8);
            in->submit(replies[i].data(), 4);
        }
        EXPECT_EQ(windows_.inFlight(kReplyEndpoint), kReads);
        windows_.holdPipe(kReplyEndpoint, false);
        for (uint32_t i = 0; i < kReads; ++i) {
            SCOPED_TRACE(i);
            uint32_t moved = 99;
            EXPECT_EQ(out->waitOldest(moved), TransferStatus::Completed);
            EXPECT_EQ(moved, 8u);
            EXPECT_EQ(in->waitOldest(moved), TransferStatus::Completed);
            EXPECT_EQ(moved, 4u);
            EXPECT_EQ(bigEndianWord(replies[i]), 0xC0DE0000u + i * 0x101u);
        }
    }
    EXPECT_EQ(windows_.mostInFlight(kReplyEndpoint), kReads);
    EXPECT_EQ(receivedOn(kCommandEndpoint), commands);
    EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);
}

// Reads the card never answers: a time-out of the oldest, a cancel of the
// queue or its end each end every read still in flight, newest first (an
// older one cancelled first would let a newer one take its answer), and the
// pipe carries the next read.
TEST_F(WinUsbBackendTest, QueuedReadsEndTogetherAtATimeOutACancelOrTheQueuesEnd)
{
    enum class End { TimeOut, Cancel, Destroy };
    const struct {
        const char* name;
        End end;
        TransferStatus first;
    } cases[] = {
        {"time-out of the oldest", End::TimeOut, TransferStatus::TimedOut},
        {"cancel", End::Cancel, TransferStatus::Cancelled},
        {"the queue's end", End::Destroy, TransferStatus::Cancelled},
    };
    quor::kit::DeviceConnection& c = open();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes replies(4 * 4, 0xEE);
        windows_.clearCalls();
        {
            auto in = c.queueIn(kReplyEndpoint, 200);
            for (int i = 0; i < 4; ++i) in->submit(&replies[4 * i], 4);
            EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 4u);
            if (k.end == End::Cancel) in->cancel();
            if (k.end != End::Destroy) {
                uint32_t moved = 99;
                EXPECT_EQ(in->waitOldest(moved), k.first);
                for (int i = 1; i < 4; ++i) EXPECT_EQ(in->waitOldest(moved), TransferStatus::Cancelled);
                EXPECT_EQ(moved, 0u);
            }
        }
        EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);
        EXPECT_EQ(card().pendingTransfers(kReplyEndpoint), 0u);
        // Each cancelled by its own OVERLAPPED, and every one reaped.
        const auto calls = windows_.calls();
        EXPECT_GE(std::count(calls.begin(), calls.end(), "CancelIoEx"), 4);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "WinUsb_GetOverlappedResult"), 4);
    }
    // Nothing was taken off the card: the next register read pairs up.
    uint32_t moved = 0;
    Bytes write = kWriteCommand, read = kReadCommand, reply(4, 0);
    ASSERT_EQ(bulk(kCommandEndpoint, write, 1000, moved), TransferStatus::Completed);
    ASSERT_EQ(bulk(kCommandEndpoint, read, 1000, moved), TransferStatus::Completed);
    ASSERT_EQ(bulk(kReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(reply, (Bytes{0x12, 0x34, 0x56, 0x78}));
}

// ---------------------------------------------------------------------------
// Windows' rules for halted pipes, big control transfers and a card that
// leaves.

TEST_F(WinUsbBackendTest, AStalledPipeStaysHaltedUntilResetAndThenCarriesTheNextRead)
{
    open();
    card().injectFault({kReplyEndpoint, 1, cardsim::FaultKind::Stall});
    Bytes reply(4, 0);
    uint32_t moved = 99;
    EXPECT_EQ(bulk(kReplyEndpoint, reply, 1000, moved), TransferStatus::Stalled);
    // Halted: the next read fails the same way and the card sees nothing of it.
    card().clearTransfers();
    EXPECT_EQ(bulk(kReplyEndpoint, reply, 1000, moved), TransferStatus::Stalled);
    EXPECT_TRUE(card().transfers().empty());
    ASSERT_TRUE(connection_->resetPipe(kReplyEndpoint));
    Bytes write = kWriteCommand, read = kReadCommand;
    ASSERT_EQ(bulk(kCommandEndpoint, write, 1000, moved), TransferStatus::Completed);
    ASSERT_EQ(bulk(kCommandEndpoint, read, 1000, moved), TransferStatus::Completed);
    ASSERT_EQ(bulk(kReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(reply, (Bytes{0x12, 0x34, 0x56, 0x78}));
}

// Resetting a pipe with a read pending on it (the listener's, when it is
// stopped): the read is cancelled and ended first, then the pipe is reset.
TEST_F(WinUsbBackendTest, PipeResetCancelsThePendingReadFirst)
{
    quor::kit::DeviceConnection& c = open();
    Background listener;
    startRead(listener, kInterruptEndpoint, kAttributesInterrupt);
    ASSERT_TRUE(pendingInCard(kInterruptEndpoint));
    windows_.clearCalls();
    EXPECT_TRUE(c.resetPipe(kInterruptEndpoint));
    ASSERT_TRUE(listener.waitDone());
    EXPECT_EQ(listener.status, TransferStatus::Cancelled);
    const auto calls = windows_.calls();
    const auto abortAt = std::find(calls.begin(), calls.end(), "WinUsb_AbortPipe");
    const auto resetAt = std::find(calls.begin(), calls.end(), "WinUsb_ResetPipe");
    ASSERT_NE(resetAt, calls.end());
    EXPECT_LT(abortAt, resetAt);
    // The next message is delivered.
    Background next;
    startRead(next, kInterruptEndpoint, kAttributesInterrupt);
    ASSERT_TRUE(pendingInCard(kInterruptEndpoint));
    card().raiseInterrupt({1, 2, 3, 4});
    ASSERT_TRUE(next.waitDone());
    EXPECT_EQ(next.status, TransferStatus::Completed);
    EXPECT_EQ(next.moved, 4u);
}

TEST_F(WinUsbBackendTest, AControlTransferOverFourKilobytesFailsAndReachesNothing)
{
    quor::kit::DeviceConnection& c = open();
    card().clearTransfers();
    Bytes big(4097, 0x5A);
    uint32_t moved = 99;
    EXPECT_EQ(c.control({0x40, 0xA2, 0x0000, 0x0000, 4097}, big.data(), 1000, moved), TransferStatus::Failed);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(card().transfers().empty());
    Bytes page(4096, 0x5A);
    EXPECT_EQ(c.control({0x40, 0xA2, 0x0000, 0x0000, 4096}, page.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 4096u);
}

// The model refuses what Windows refuses, so that the backend cannot lean on
// a leniency the real system lacks.
TEST_F(WinUsbBackendTest, TheModelFailsWhatTheDocumentationSaysFails)
{
    const quor::kit::WinUsbApi& api = windows_.api();
    const GUID& guid = quor::kit::kPrimaryInterfaceGuid;
    HDEVINFO set = api.SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof item;
    ASSERT_TRUE(api.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &item));
    EXPECT_FALSE(api.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 1, &item));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    DWORD required = 0;
    EXPECT_FALSE(api.SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof *detail;
    EXPECT_FALSE(api.SetupDiGetDeviceInterfaceDetailW(set, &item, detail, required - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(api.SetupDiGetDeviceInterfaceDetailW(set, &item, detail, required, nullptr, nullptr));
    const std::wstring path = detail->DevicePath;
    EXPECT_TRUE(api.SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(api.SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // WinUSB needs an overlapped file.
    HANDLE file = api.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    EXPECT_FALSE(api.WinUsb_Initialize(file, &usb));
    EXPECT_TRUE(api.CloseHandle(file));
    file = api.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_TRUE(api.WinUsb_Initialize(file, &usb));

    // A pipe that is not the interface's.
    UCHAR buffer[8] = {};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(api.WinUsb_WritePipe(usb, 0x03, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A pending read: not complete without waiting, aborted by AbortPipe.
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kReplyEndpoint, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD moved = 0;
    ASSERT_TRUE(pendingInCard(kReplyEndpoint));
    EXPECT_FALSE(api.WinUsb_GetOverlappedResult(usb, &ov, &moved, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_TRUE(api.WinUsb_AbortPipe(usb, kReplyEndpoint));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(api.WinUsb_GetOverlappedResult(usb, &ov, &moved, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // A control buffer over 4 KB.
    WINUSB_SETUP_PACKET setup{0x40, 0xA2, 0, 0, 0};
    std::vector<UCHAR> big(4097);
    EXPECT_FALSE(api.WinUsb_ControlTransfer(usb, setup, big.data(), 4097, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Unplugged: the pending read ends with ERROR_NO_SUCH_DEVICE, a new one
    // fails with ERROR_BAD_COMMAND.
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kInterruptEndpoint, buffer, 4, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(pendingInCard(kInterruptEndpoint));
    card().unplug();
    EXPECT_FALSE(api.WinUsb_GetOverlappedResult(usb, &ov, &moved, TRUE));
    EXPECT_EQ(GetLastError(), 433u);
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kInterruptEndpoint, buffer, 4, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));

    // Handles already given back.
    EXPECT_TRUE(api.WinUsb_Free(usb));
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kReplyEndpoint, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(api.WinUsb_Free(usb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(api.CloseHandle(file));
    EXPECT_FALSE(api.CloseHandle(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(ov.hEvent);

    // A path no card has.
    EXPECT_EQ(api.CreateFileW(L"\\\\?\\usb#vid_1209&pid_0001#nosuchcard#{x}", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                              nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(windows_.openHandles(), 0u);
}

// ---------------------------------------------------------------------------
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

TEST_F(CardLibraryOverWinUsb, RegistersAndGivesCode6AfterAnUnplug)
{
    CQuorUSBDevice device;
    ASSERT_EQ(device.deviceCount(), 1);
    ASSERT_TRUE(device.open(0));
    EXPECT_EQ(device.endPointCount(), 5);
    card().clearTransfers();
    const uint32_t value = 0x12345678;
    uint32_t back = 0;
    EXPECT_EQ(device.writeFpga(&value, 1, 0x10, 0), 0);
    EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 0);
    EXPECT_EQ(back, 0x12345678u);
    EXPECT_EQ(receivedOn(kCommandEndpoint), (std::vector<Bytes>{kWriteCommand, kReadCommand}));

    card().unplug();
    EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 6);
    device.close();
    EXPECT_FALSE(device.isOpen());
}

constexpr uint32_t kChunk = 512;
constexpr uint32_t kStreamBytes = 200 * kChunk + 170;
constexpr size_t kChunks = 201;

Bytes streamBytes()
{
    Bytes stream(kStreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    return stream;
}

// A configuration stream on a thread of its own, whose writes the stream
// pipe holds until the kit has filled it.
class HeldStream {
public:
    HeldStream(WinUsbDouble& windows, CQuorUSBDevice& device) : windows_(windows), stream_(streamBytes())
    {
        card().settings().fpgaStreamBytes = kStreamBytes;
        card().clearTransfers();
        windows_.holdPipe(kStreamEndpoint, true);
        loader_ = std::thread([this, &device] { result_ = device.progOneFpga(stream_.data(), kStreamBytes); });
        filled_ = eventually([this] { return windows_.inFlight(kStreamEndpoint) == quor::kit::kOutTransfersInFlight; });
    }
    ~HeldStream() { end(); }

    bool filled() const { return filled_; }
    const Bytes& stream() const { return stream_; }
    // Lets the writes go (after `first`, done while they are held) and waits
    // for the loader; what progOneFpga returned.
    int32_t end(const std::function<void()>& first = [] {})
    {
        if (loader_.joinable()) {
            first();
            windows_.holdPipe(kStreamEndpoint, false);
            loader_.join();
        }
        return result_;
    }

private:
    WinUsbDouble& windows_;
    Bytes stream_;
    std::thread loader_;
    std::atomic<int32_t> result_{-1};
    bool filled_ = false;
};

TEST_F(CardLibraryOverWinUsb, StreamKeepsSeveralWritesInFlightAndTheCardGetsThemInOrder)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    HeldStream held(windows_, device);
    const Bytes& stream = held.stream();
    const int32_t result = held.end();
    ASSERT_TRUE(held.filled());

    EXPECT_EQ(result, 0);
    EXPECT_EQ(windows_.mostInFlight(kStreamEndpoint), quor::kit::kOutTransfersInFlight);
    const std::vector<Bytes> chunks = receivedOn(kStreamEndpoint);
    ASSERT_EQ(chunks.size(), kChunks);
    Bytes received;
    for (const Bytes& c : chunks) {
        ASSERT_EQ(c.size(), kChunk);
        received.insert(received.end(), c.begin(), c.end());
    }
    // The last chunk is padded to a whole one.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), received.begin()));
    EXPECT_TRUE(card().fpgaConfigured());
    EXPECT_EQ(windows_.inFlight(kStreamEndpoint), 0u);
}

TEST_F(CardLibraryOverWinUsb, CloseFromAnotherThreadMidStreamAbortsEveryWriteInFlight)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    HeldStream held(windows_, device);
    const int32_t result = held.end([&] { device.close(); });
    ASSERT_TRUE(held.filled());

    EXPECT_EQ(result, 6);
    EXPECT_FALSE(device.isOpen());
    // Nothing queued reached the card after the abort.
    EXPECT_TRUE(receivedOn(kStreamEndpoint).empty());
    EXPECT_EQ(windows_.inFlight(kStreamEndpoint), 0u);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

// A run of register reads on a thread of its own, whose replies the reply
// pipe holds until the run has handed WinUSB every read it keeps in flight.
class HeldRun {
public:
    // A run keeps this many registers in flight at once.
    static constexpr unsigned kRegistersInFlight = 16;

    HeldRun(WinUsbDouble& windows, CQuorUSBDevice& device, std::vector<uint32_t>& values, uint32_t address)
        : windows_(windows)
    {
        windows_.holdPipe(kReplyEndpoint, true);
        reader_ = std::thread([&device, &values, address, this] {
            result_ = device.readFpga(values.data(), static_cast<uint32_t>(values.size()), address, 0);
        });
        const unsigned inFlight = std::min<unsigned>(static_cast<unsigned>(values.size()), kRegistersInFlight);
        filled_ = eventually([this, inFlight] { return windows_.inFlight(kReplyEndpoint) == inFlight; });
    }
    ~HeldRun() { end(); }

    bool filled() const { return filled_; }
    // Lets the replies go (after `first`, done while they are held) and
    // waits for the reader; what readFpga returned.
    int32_t end(const std::function<void()>& first = [] {})
    {
        if (reader_.joinable()) {
            first();
            windows_.holdPipe(kReplyEndpoint, false);
            reader_.join();
        }
        return result_;
    }

private:
    WinUsbDouble& windows_;
    std::thread reader_;
    std::atomic<int32_t> result_{-1};
    bool filled_ = false;
};

TEST_F(CardLibraryOverWinUsb, ARunOfThirtyTwoReadsKeepsItsRepliesInFlightAndTakesThemInOrder)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    constexpr uint32_t kFirst = 0x300;
    std::vector<uint32_t> expected, values(32, 0);
    for (uint32_t i = 0; i < values.size(); ++i) expected.push_back(0x5EED0000u + i * 0x11u);
    for (uint32_t i = 0; i < values.size(); ++i) card().setFpgaRegister(kFirst + i, expected[i]);
    card().clearTransfers();
    HeldRun run(windows_, device, values, kFirst);
    const int32_t result = run.end();
    ASSERT_TRUE(run.filled());

    EXPECT_EQ(result, 0);
    EXPECT_EQ(values, expected);
    EXPECT_EQ(windows_.mostInFlight(kReplyEndpoint), HeldRun::kRegistersInFlight);
    std::vector<Bytes> commands;
    for (uint32_t i = 0; i < values.size(); ++i) commands.push_back(readCommandFor(kFirst + i));
    EXPECT_EQ(receivedOn(kCommandEndpoint), commands);
    EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);
}

// A reply that stalls in the middle of the replies in flight: the reads
// behind it end too, the run gives 6 with the words before it kept, the
// pipe's halt is cleared before the reply pipe is used again, and the next
// read gives the register's value.
TEST_F(CardLibraryOverWinUsb, AStallAmidTheRepliesInFlightEndsTheRestAndTheNextReadIsRight)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    constexpr uint32_t kFirst = 0x380;
    for (uint32_t i = 0; i < 8; ++i) card().setFpgaRegister(kFirst + i, 0xAB000000u + i);
    card().setFpgaRegister(0x3F0, 0x600DF00Du);
    card().injectFault({kReplyEndpoint, 3, cardsim::FaultKind::Stall});
    card().clearTransfers();
    std::vector<uint32_t> values(8, 7);
    int32_t result = -1;
    {
        HeldRun run(windows_, device, values, kFirst);
        result = run.end();
        ASSERT_TRUE(run.filled());
    }
    EXPECT_EQ(result, 6);
    EXPECT_EQ(values, (std::vector<uint32_t>{0xAB000000u, 0xAB000001u, 7, 7, 7, 7, 7, 7}));
    // Nothing behind the stalled read reached the card.
    size_t repliesTaken = 0;
    for (const cardsim::RecordedTransfer& t : card().transfers()) repliesTaken += t.endpoint == kReplyEndpoint;
    EXPECT_EQ(repliesTaken, 3u);
    EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);

    windows_.clearCalls();
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0x3F0, 0), 0);
    EXPECT_EQ(value, 0x600DF00Du);
    const auto calls = windows_.calls();
    const auto resetAt = std::find(calls.begin(), calls.end(), "WinUsb_ResetPipe");
    ASSERT_NE(resetAt, calls.end());
    EXPECT_LT(resetAt, std::find(calls.begin(), calls.end(), "WinUsb_ReadPipe"));
    EXPECT_FALSE(card().halted(kReplyEndpoint));
}

// Closing the card while a run's replies wait in WinUSB (the reply endpoint
// waits without limit): every read ends at once, the run gives 6, and the
// card is let go.
TEST_F(CardLibraryOverWinUsb, CloseWithRepliesQueuedEndsTheRunAtOnce)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    for (UsbEndpoint* ep : device.endpointList)
        if (ep->address == kReplyEndpoint) ep->timeOut = UsbEndpoint::kNoTimeLimit;
    std::vector<uint32_t> values(16, 7);
    card().clearTransfers();
    HeldRun run(windows_, device, values, 0x10);
    ASSERT_TRUE(run.filled());
    const uint64_t before = clock_.nowUs();
    const int32_t result = run.end([&] { device.close(); });

    EXPECT_EQ(result, 6);
    EXPECT_LT(clock_.nowUs() - before, 100000u);
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(values, std::vector<uint32_t>(16, 7));
    EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

// ---------------------------------------------------------------------------
// The device-change window.

struct Received {
    std::vector<WPARAM> events;
    std::vector<std::wstring> names;
};

LRESULT CALLBACK recordDeviceChange(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_DEVICECHANGE) {
        auto* received = reinterpret_cast<Received*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
        if (received && header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            received->events.push_back(w);
            received->names.emplace_back(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(l)->dbcc_name);
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, w, l);
}

// A message-only window that records the device changes it is sent.
class MessageWindow {
public:
    MessageWindow()
    {
        WNDCLASSW cls{};
        cls.lpfnWndProc = recordDeviceChange;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"QuorWinUsbTestWindow";
        RegisterClassW(&cls);
        window_ = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&received_));
    }
    ~MessageWindow() { DestroyWindow(window_); }
    HWND handle() const { return window_; }
    const Received& received() const { return received_; }

private:
    HWND window_ = nullptr;
    Received received_;
};

TEST_F(CardLibraryOverWinUsb, WindowReceivesTheCardsArrivalAndRemovalWhileTheObjectLives)
{
    MessageWindow window;
    ASSERT_NE(window.handle(), nullptr);
    const std::wstring path = WinUsbDouble::pathOf(u"KELSIM0000000001");
    {
        CQuorUSBDevice device(window.handle(), quor::kit::kPrimaryInterfaceGuid, false);
        EXPECT_EQ(windows_.registrations(), 1u);
        EXPECT_EQ(windows_.announce(DBT_DEVICEARRIVAL, quor::kit::kPrimaryInterfaceGuid, path), 1u);
        EXPECT_EQ(windows_.announce(DBT_DEVICEREMOVECOMPLETE, quor::kit::kPrimaryInterfaceGuid, path), 1u);
        // Another class's cards are not this window's business.
        EXPECT_EQ(windows_.announce(DBT_DEVICEARRIVAL, quor::kit::kFallbackInterfaceGuid, path), 0u);
        {
            // A copy registers on its own and unregisters on its own.
            CQuorUSBDevice copy(device);
            EXPECT_EQ(windows_.registrations(), 2u);
        }
        EXPECT_EQ(windows_.registrations(), 1u);
    }
    EXPECT_EQ(windows_.registrations(), 0u);
    EXPECT_EQ(windows_.announce(DBT_DEVICEARRIVAL, quor::kit::kPrimaryInterfaceGuid, path), 0u);
    EXPECT_EQ(window.received().events, (std::vector<WPARAM>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
    EXPECT_EQ(window.received().names, (std::vector<std::wstring>{path, path}));

    // No window, nothing registered.
    windows_.clearCalls();
    {
        CQuorUSBDevice device(nullptr, quor::kit::kPrimaryInterfaceGuid, false);
        EXPECT_EQ(windows_.registrations(), 0u);
    }
    const auto calls = windows_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RegisterDeviceNotificationW"), 0);
}

}  // namespace
}  // namespace quortest
