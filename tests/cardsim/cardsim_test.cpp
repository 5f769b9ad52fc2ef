// The simulated card driven through the backend interface, as the kit drives
// it. Expected bytes are written out by hand.
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using cardsim::Fault;
using cardsim::FaultKind;
using cardsim::SimCard;
using quor::kit::DeviceConnection;
using quor::kit::OpenError;
using quor::kit::SetupPacket;
using quor::kit::TransferStatus;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReply = 0x82, kCommand = 0x04, kInterrupt = 0x81, kConfig = 0x08;
constexpr uint32_t kTimeoutMs = 1000;
constexpr uint32_t kGen3StreamBytes = 21465258;

class CardSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        quor::platform::setClock(&clock_);
        card_.powerCycle();
        card_.setRecording(true);
        conn_ = open();
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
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
        got.assign(length, 0xEE);
        uint32_t n = 0;
        const TransferStatus s = (c ? c : conn_.get())->transfer(ep, USB_ATTR_BULK, got.data(), length, timeoutMs, n);
        got.resize(n);
        return s;
    }

    TransferStatus vendorOut(uint8_t request, uint16_t value, uint16_t index, Bytes data, uint32_t* moved = nullptr)
    {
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
        for (uint32_t sent = 0; sent < total; sent += 512) {
            uint32_t n = 0;
            const uint32_t len = std::min<uint32_t>(512, total - sent);
            ASSERT_EQ(conn_->transfer(kConfig, USB_ATTR_BULK, chunk.data(), len, kTimeoutMs, n),
                      TransferStatus::Completed);
        }
    }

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

// --- USB face ---------------------------------------------------------------

TEST_F(CardSim, DescribesItselfAsTheCardUnderThePrimaryGuidOnly)
{
    const auto& info = conn_->info();
    EXPECT_EQ(info.deviceDescriptor,
              (Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02,
                     0x03, 0x01}));
    ASSERT_EQ(info.configDescriptors.size(), 1u);
    EXPECT_EQ(info.configDescriptors[0],
              (Bytes{0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,  //
                     0x09, 0x04, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00,  //
                     0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00,              //
                     0x07, 0x05, 0x04, 0x02, 0x00, 0x02, 0x00,              //
                     0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01,              //
                     0x07, 0x05, 0x08, 0x02, 0x00, 0x02, 0x00}));
    EXPECT_EQ(info.serialNumber, u"KELSIM0000000001");
    EXPECT_EQ(info.devicePath, "sim:0");
    EXPECT_EQ(info.busNumber, 1);
    EXPECT_EQ(info.deviceAddress, 2);

    auto* backend = quorusb_cardsim_backend(&quor::platform::clock);
    EXPECT_STREQ(backend->name(), "sim");
    EXPECT_EQ(backend->deviceCount(quor::kit::kPrimaryInterfaceGuid), 1u);
    EXPECT_EQ(backend->deviceCount(quor::kit::kFallbackInterfaceGuid), 0u);
    OpenError e = OpenError::None;
    EXPECT_EQ(backend->open(quor::kit::kFallbackInterfaceGuid, 0, e), nullptr);
    EXPECT_EQ(e, OpenError::NotFound);
    EXPECT_EQ(backend->open(quor::kit::kPrimaryInterfaceGuid, 1, e), nullptr);
    EXPECT_EQ(e, OpenError::NotFound);
    // The card is held, as a real card's claimed interface is: a second
    // claim is refused as busy until the first lets go.
    EXPECT_EQ(backend->open(quor::kit::kPrimaryInterfaceGuid, 0, e), nullptr);
    EXPECT_EQ(e, OpenError::Busy);
    conn_.reset();
    EXPECT_NE(open(), nullptr) << "let go, the card can be opened again";
}

TEST_F(CardSim, ADifferentEndpointLayoutAppliesFromTheNextOpen)
{
    card_.setEndpointLayout({{0x82, 2, 512, 0}, {0x06, 2, 512, 0}});
    EXPECT_EQ(conn_->info().configDescriptors[0].size(), 46u);
    conn_.reset();
    auto second = open();
    ASSERT_NE(second, nullptr);
    const Bytes& blob = second->info().configDescriptors[0];
    ASSERT_EQ(blob.size(), 32u);
    EXPECT_EQ(blob[13], 2) << "bNumEndpoints";
    EXPECT_EQ(blob[27], 0x06);
    uint32_t n = 0;
    uint8_t word[12] = {0x80, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(second->transfer(kCommand, 2, word, 12, kTimeoutMs, n), TransferStatus::Failed)
        << "0x04 is not in this layout";
}

TEST_F(CardSim, NoCardPresentFindsNothing)
{
    card_.setPresent(false);
    auto* backend = quorusb_cardsim_backend(&quor::platform::clock);
    EXPECT_EQ(backend->deviceCount(quor::kit::kPrimaryInterfaceGuid), 0u);
    OpenError e = OpenError::None;
    EXPECT_EQ(backend->open(quor::kit::kPrimaryInterfaceGuid, 0, e), nullptr);
    EXPECT_EQ(e, OpenError::NotFound);
    Bytes got;
    EXPECT_EQ(vendorIn(0xA3, 0, 0, 1, got), TransferStatus::NoDevice);
    card_.setPresent(true);
    EXPECT_EQ(backend->deviceCount(quor::kit::kPrimaryInterfaceGuid), 1u);
}

TEST_F(CardSim, StateOutlivesCloseAndOpen)
{
    ASSERT_EQ(out(kCommand, {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0xCA, 0xFE, 0xF0, 0x0D}),
              TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xB1, 0, 0, {'C', 'o', 'n', 'n'}), TransferStatus::Completed);
    conn_.reset();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    Bytes got;
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0xCA, 0xFE, 0xF0, 0x0D}));
    EXPECT_EQ(card_.displayText(), "Conn");
}

// --- FPGA registers -------------------------------------------------------------

TEST_F(CardSim, WritesAndReadsARegisterFromTheWireBytes)
{
    uint32_t moved = 0;
    ASSERT_EQ(out(kCommand, {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78}, &moved),
              TransferStatus::Completed);
    EXPECT_EQ(moved, 12u);
    EXPECT_EQ(card_.fpgaRegister(0x10), 0x12345678u);
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    Bytes got;
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(card_.protocolErrors(), 0u);
}

TEST_F(CardSim, RunsOfSeveralWordsIncrementOrHoldTheAddress)
{
    // Three words from 0x20 on, then two words both at 0x30.
    ASSERT_EQ(out(kCommand, {0x80, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                             0x00, 0x02, 0x00, 0x00, 0x00, 0x03}),
              TransferStatus::Completed);
    ASSERT_EQ(out(kCommand, {0xC0, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB,
                             0xBB, 0xBB}),
              TransferStatus::Completed);
    EXPECT_EQ(card_.fpgaRegister(0x22), 3u);
    EXPECT_EQ(card_.fpgaRegister(0x30), 0xBBBBBBBBu);
    EXPECT_EQ(card_.fpgaRegister(0x31), 0u);

    // A read of three words; the reply fits one larger transfer (short packet).
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03}), TransferStatus::Completed);
    Bytes got;
    ASSERT_EQ(in(kReply, 512, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));

    // A fixed-address read of two words, fetched one word at a time.
    ASSERT_EQ(out(kCommand, {0x40, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x02}), TransferStatus::Completed);
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 2}));
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 2}));
    EXPECT_EQ(card_.protocolErrors(), 0u);
}

TEST_F(CardSim, MalformedCommandsAreCountedAndIgnored)
{
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"read too short", {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}},
        {"read too long", {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"bit 25 set", {0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}},
        {"bit 29 set", {0xA0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78}},
        {"count 0", {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}},
        {"write without its value", {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}},
        {"write of two with one value", {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34, 0x56, 0x78}},
        {"run past the last address", {0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        card_.powerCycle();
        card_.setRecording(true);
        EXPECT_EQ(out(kCommand, bytes), TransferStatus::Completed);
        EXPECT_EQ(card_.protocolErrors(), 1u);
        EXPECT_EQ(card_.fpgaRegister(0x10), 0u);
        EXPECT_EQ(card_.queuedReplyBytes(), 0u);
    }
}

TEST_F(CardSim, AReplyReadWithNothingQueuedTimesOutOnTheClock)
{
    const uint64_t before = clock_.nowUs();
    Bytes got;
    EXPECT_EQ(in(kReply, 4, got, 250), TransferStatus::TimedOut);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(clock_.nowUs() - before, 250000u);
}

TEST_F(CardSim, FpgaVersionReadsTheLoadedDesignAndIgnoresWrites)
{
    Bytes got;
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 0})) << "unconfigured";

    card_.setFpgaConfigured(true);
    ASSERT_EQ(out(kCommand, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11}),
              TransferStatus::Completed);
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x03, 0x07, 0x10, 0x05}));
}

// --- faults ----------------------------------------------------------------------

TEST_F(CardSim, InjectedFaultsReplaceTheNthTransferOnTheirEndpoint)
{
    const Bytes write = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    const Bytes read = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    uint32_t moved = 99;
    Bytes got;

    // Fail: nothing moves, the card does not act. The 2nd transfer on 0x04.
    card_.injectFault({kCommand, 2, FaultKind::Fail});
    card_.injectFault({kReply, 1, FaultKind::Fail});  // not triggered by 0x04 traffic
    ASSERT_EQ(out(kCommand, read), TransferStatus::Completed);
    EXPECT_EQ(out(kCommand, write, &moved), TransferStatus::Failed);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(card_.fpgaRegister(0x10), 0u);
    EXPECT_EQ(in(kReply, 4, got), TransferStatus::Failed);
    EXPECT_EQ(card_.queuedReplyBytes(), 4u) << "the failed fetch left the reply queued";

    // Short on IN: one byte fewer reaches the host.
    card_.powerCycle();
    card_.setRecording(true);
    ASSERT_EQ(out(kCommand, write), TransferStatus::Completed);
    ASSERT_EQ(out(kCommand, read), TransferStatus::Completed);
    card_.injectFault({kReply, 1, FaultKind::Short, 1});
    EXPECT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x12, 0x34, 0x56}));

    // Short on OUT: the card gets a truncated command, which is malformed.
    card_.injectFault({kCommand, 1, FaultKind::Short, 4});
    EXPECT_EQ(out(kCommand, write, &moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 8u);
    EXPECT_EQ(card_.protocolErrors(), 1u);

    // Stall on a control request.
    card_.injectFault({0x80, 1, FaultKind::Stall});
    EXPECT_EQ(vendorIn(0xA3, 0, 0, 1, got), TransferStatus::Stalled);
    EXPECT_EQ(vendorIn(0xA3, 0, 0, 1, got), TransferStatus::Completed);
}

TEST_F(CardSim, ADelayWithinTheTimeOutCompletesLateBeyondItTimesOut)
{
    const Bytes write = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    card_.injectFault({kCommand, 1, FaultKind::Delay, 0, 30});
    uint64_t before = clock_.nowUs();
    EXPECT_EQ(out(kCommand, write), TransferStatus::Completed);
    EXPECT_EQ(clock_.nowUs() - before, 30000u + clock_.busTransferCostUs());
    EXPECT_EQ(card_.fpgaRegister(0x10), 0x12345678u);

    card_.powerCycle();
    card_.setRecording(true);
    card_.injectFault({kCommand, 1, FaultKind::Delay, 0, 5000});
    before = clock_.nowUs();
    uint32_t moved = 99;
    EXPECT_EQ(out(kCommand, write, &moved, 1000), TransferStatus::TimedOut);
    EXPECT_EQ(clock_.nowUs() - before, 1000000u);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(card_.fpgaRegister(0x10), 0u);
}

// --- interrupt endpoint ---------------------------------------------------------------

TEST_F(CardSim, InterruptReadsTakeQueuedMessagesOrTimeOut)
{
    Bytes got;
    const uint64_t before = clock_.nowUs();
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::TimedOut);
    EXPECT_EQ(clock_.nowUs() - before, 100000u);
    card_.raiseInterrupt({1, 2, 3, 4});
    card_.raiseInterrupt({9});
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{9, 0, 0, 0}));
}

// Waits (without sleeping) until a transfer is pending on `ep`.
void awaitPending(uint8_t ep)
{
    while (SimCard::instance().pendingTransfers(ep) == 0) std::this_thread::yield();
}

TEST_F(CardSim, APendingInfiniteReadEndsWithTheInterruptAbortOrUnplug)
{
    auto listen = [&](TransferStatus& status, Bytes& got) {
        got.assign(4, 0);
        uint32_t n = 0;
        status = conn_->transfer(kInterrupt, USB_ATTR_INTERRUPT, got.data(), 4, quor::kit::kInfiniteTimeout, n);
        got.resize(n);
    };
    TransferStatus status = TransferStatus::Failed;
    Bytes got;

    std::thread a(listen, std::ref(status), std::ref(got));
    awaitPending(kInterrupt);
    card_.raiseInterrupt({0xDE, 0xAD, 0xBE, 0xEF});
    a.join();
    EXPECT_EQ(status, TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    std::thread b(listen, std::ref(status), std::ref(got));
    awaitPending(kInterrupt);
    conn_->abort(kInterrupt);
    b.join();
    EXPECT_EQ(status, TransferStatus::Cancelled);

    std::thread c(listen, std::ref(status), std::ref(got));
    awaitPending(kInterrupt);
    card_.unplug();
    c.join();
    EXPECT_EQ(status, TransferStatus::NoDevice);
    Bytes sfr;
    EXPECT_EQ(vendorIn(0xB8, 0, 0, 10, sfr), TransferStatus::NoDevice);
    EXPECT_EQ(quorusb_cardsim_backend(&quor::platform::clock)->deviceCount(quor::kit::kPrimaryInterfaceGuid), 0u);
    card_.powerCycle();
    card_.setRecording(true);
    EXPECT_EQ(quorusb_cardsim_backend(&quor::platform::clock)->deviceCount(quor::kit::kPrimaryInterfaceGuid), 1u);
    EXPECT_EQ(vendorIn(0xB8, 0, 0, 10, sfr), TransferStatus::NoDevice) << "the old handle stays gone";
}

TEST_F(CardSim, TheInterruptTimerSendsCountedMessagesToWaitingReads)
{
    ::setenv("QUORUSB_SIM_INTERRUPT_MS", "3", 1);
    card_.powerCycle();
    card_.setRecording(true);
    ::unsetenv("QUORUSB_SIM_INTERRUPT_MS");
    EXPECT_EQ(card_.settings().interruptEveryMs, 3u);

    auto waitForever = [&](Bytes& got) {
        got.assign(4, 0xEE);
        uint32_t n = 0;
        const TransferStatus s =
            conn_->transfer(kInterrupt, USB_ATTR_INTERRUPT, got.data(), 4, quor::kit::kInfiniteTimeout, n);
        got.resize(n);
        return s;
    };
    Bytes got;
    EXPECT_EQ(waitForever(got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 1}));
    // A raised message still comes first; the timer counts on after it.
    card_.raiseInterrupt({7});
    EXPECT_EQ(waitForever(got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(waitForever(got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 2}));

    card_.powerCycle();
    card_.setRecording(true);
    EXPECT_EQ(card_.settings().interruptEveryMs, 0u);
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::TimedOut);
}

TEST_F(CardSim, Request0xAFKeepsItsBytesInOrder)
{
    EXPECT_EQ(vendorOut(0xAF, 0, 0, {1, 2, 3}), TransferStatus::Completed);
    EXPECT_EQ(vendorOut(0xAF, 0, 0, {}), TransferStatus::Completed);
    EXPECT_EQ(vendorOut(0xAF, 0, 0, Bytes(4096, 0x5A)), TransferStatus::Completed);
    EXPECT_EQ(card_.loadFpgaData(), (std::vector<Bytes>{{1, 2, 3}, {}, Bytes(4096, 0x5A)}));
    Bytes got;
    EXPECT_EQ(vendorIn(0xAF, 0, 0, 4, got), TransferStatus::Stalled) << "host-to-card only";
    card_.powerCycle();
    card_.setRecording(true);
    EXPECT_TRUE(card_.loadFpgaData().empty());
}

// --- FPGA configuration -------------------------------------------------------------

TEST_F(CardSim, TheFpgaConfiguresAtTheImageSizeNotOneByteBefore)
{
    card_.setRecording(false);

    stream(kGen3StreamBytes - 1);
    EXPECT_FALSE(donePin());
    EXPECT_FALSE(card_.fpgaConfigured());

    // After the poll a new stream starts; this one fills its last 512-byte
    // chunk past the image size and the fill is ignored.
    stream(41925 * 512);
    EXPECT_TRUE(card_.fpgaConfigured());
    EXPECT_TRUE(donePin());
    EXPECT_EQ(card_.configurations(), 1u);
    EXPECT_EQ(card_.streamsStarted(), 2u);
    EXPECT_EQ(card_.donePinPolls(), 2u);

    Bytes got;
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x03, 0x07, 0x10, 0x05}));
}

TEST_F(CardSim, ANewStreamBeginsAfterAPollOrHalfASecondIdle)
{
    card_.settings().fpgaStreamBytes = 1024;
    stream(1024);
    ASSERT_TRUE(card_.fpgaConfigured());

    clock_.advanceUs(499000);
    stream(512);
    EXPECT_TRUE(card_.fpgaConfigured()) << "499 ms idle: the same stream goes on";

    clock_.advanceUs(500000);
    stream(512);
    EXPECT_FALSE(card_.fpgaConfigured()) << "500 ms idle: a new stream unconfigured the FPGA";
    stream(512);
    EXPECT_TRUE(card_.fpgaConfigured());

    EXPECT_TRUE(donePin());
    stream(512);
    EXPECT_FALSE(card_.fpgaConfigured()) << "bytes after a poll begin a new stream";
    EXPECT_FALSE(donePin());
}

TEST_F(CardSim, TheDonePinRisesAtTheConfiguredPollOrNever)
{
    card_.settings().donePinRisesAtPoll = 3;
    card_.setFpgaConfigured(true);
    EXPECT_FALSE(donePin());
    EXPECT_FALSE(donePin());
    EXPECT_TRUE(donePin());
    EXPECT_TRUE(donePin());

    card_.settings().donePinNever = true;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(donePin());
    EXPECT_EQ(card_.donePinPolls(), 9u);
}

// --- vendor requests ------------------------------------------------------------------

struct RequestCase {
    const char* name;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    TransferStatus expected;
};

TEST_F(CardSim, VendorRequestsAreAnsweredOrStalled)
{
    constexpr auto kOk = TransferStatus::Completed;
    constexpr auto kStall = TransferStatus::Stalled;
    const RequestCase cases[] = {
        {"DATA byte in", 0xC0, 0xAE, 0x7F, 0, 1, kOk},
        {"DATA byte out", 0x40, 0xAE, 0x7F, 0, 1, kOk},
        {"DATA byte of 2", 0xC0, 0xAE, 0x7F, 0, 2, kStall},
        {"DATA beyond 0xFF", 0xC0, 0xAE, 0x100, 0, 1, kStall},
        {"XDATA byte in", 0xC0, 0xA3, 0xE000, 0, 1, kOk},
        {"XDATA byte of 0", 0x40, 0xA3, 0xE000, 0, 0, kStall},
        {"SFR in", 0xC0, 0xB8, 0, 0, 10, kOk},
        {"SFR in of 9", 0xC0, 0xB8, 0, 0, 9, kStall},
        {"SFR out", 0x40, 0xB8, 0, 0, 10, kOk},
        {"display 4", 0x40, 0xB1, 0, 0, 4, kOk},
        {"display 64", 0x40, 0xB1, 0, 0, 64, kOk},
        {"display 3", 0x40, 0xB1, 0, 0, 3, kStall},
        {"display 65", 0x40, 0xB1, 0, 0, 65, kStall},
        {"display in", 0xC0, 0xB1, 0, 0, 4, kStall},
        {"I2C write 3", 0x40, 0xAD, 0x12, 0, 3, kOk},
        {"I2C write 0", 0x40, 0xAD, 0x12, 0, 0, kStall},
        {"I2C read 1", 0xC0, 0xAD, 0x27, 0, 1, kOk},
        {"I2C write-read", 0xC0, 0xBA, 0x50, 5, 2, kOk},
        {"I2C write-read out", 0x40, 0xBA, 0x50, 5, 2, kStall},
        {"ref clocks of 3", 0x40, 0xB9, 0, 0, 3, kStall},
        {"EEPROM last byte", 0xC0, 0xA2, 0xFFFF, 0, 1, kOk},
        {"EEPROM past the end", 0xC0, 0xA2, 0xFFFF, 0, 2, kStall},
        {"EEPROM above 64 KiB", 0xC0, 0xA2, 0x0000, 1, 1, kStall},
        {"EEPROM write", 0x40, 0xA2, 0x1000, 0, 16, kOk},
        {"CPLD read 4", 0xC0, 0xB7, 0, 0, 4, kOk},
        {"CPLD read 0", 0xC0, 0xB7, 0, 0, 0, kOk},
        {"CPLD read 5", 0xC0, 0xB7, 0, 0, 5, kStall},
        {"CPLD write reg 3", 0x40, 0xB7, 0x0301, 0, 1, kOk},
        {"CPLD write reg 4", 0x40, 0xB7, 0x0401, 0, 1, kStall},
        {"CPLD write without data", 0x40, 0xB7, 0x0001, 0, 0, kStall},
        {"ID count", 0xC0, 0xB3, 0, 0, 1, kOk},
        {"ID codes, all", 0xC0, 0xB4, 0, 0, 4, kOk},
        {"ID codes, too many", 0xC0, 0xB4, 0, 0, 8, kStall},
        {"firmware version", 0xC0, 0xA1, 0, 0, 4, kOk},
        {"PROM erase", 0x40, 0xB5, 0, 0, 1, kOk},
        {"PROM erase of 2", 0x40, 0xB5, 0, 0, 2, kStall},
        {"PROM erase status", 0xC0, 0xB5, 0, 0, 1, kOk},
        {"PROM erase status of 0", 0xC0, 0xB5, 0, 0, 0, kStall},
        {"PROM end", 0x40, 0xB6, 0, 0, 1, kOk},
        {"PROM end in", 0xC0, 0xB6, 0, 0, 1, kStall},
        {"unknown code", 0xC0, 0xC5, 0, 0, 1, kStall},
        {"standard request", 0x80, 0x06, 0x0100, 0, 18, kStall},
        {"vendor to interface", 0xC1, 0xA3, 0, 0, 1, kStall},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.wLength, 0);
        uint32_t n = 0;
        EXPECT_EQ(conn_->control({c.bmRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength},
                                 data.empty() ? nullptr : data.data(), kTimeoutMs, n),
                  c.expected);
        EXPECT_EQ(n, c.expected == kOk ? c.wLength : 0u);
    }
}

TEST_F(CardSim, PeripheralRequestsReachTheirDevices)
{
    Bytes got;
    // Status and board-revision port: 0x01 selects byte A, 0x00 byte B.
    card_.settings().statusByteA = 0xC0;
    card_.settings().statusByteB = 0x40;
    ASSERT_EQ(vendorOut(0xAD, 0x27, 0, {0x01}), TransferStatus::Completed);
    ASSERT_EQ(vendorIn(0xAD, 0x27, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0xC0});
    ASSERT_EQ(vendorOut(0xAD, 0x27, 0, {0x00}), TransferStatus::Completed);
    ASSERT_EQ(vendorIn(0xAD, 0x27, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0x40});

    ASSERT_EQ(vendorOut(0xAD, 0x12, 0, {0x44, 0x01, 0x00}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAD, 0x12, 0, {0x58, 0x10, 0x18}), TransferStatus::Completed);
    EXPECT_EQ(card_.i2cWrites(0x12), (std::vector<Bytes>{{0x44, 0x01, 0x00}, {0x58, 0x10, 0x18}}));
    ASSERT_EQ(vendorIn(0xBA, 0x12, 0x58, 2, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x10, 0x18}));

    // SFR block: board-variant bit in byte 0 bit 1.
    ASSERT_EQ(vendorIn(0xB8, 0, 0, 10, got), TransferStatus::Completed);
    EXPECT_EQ(got[0] & 0x02, 0x02);
    card_.settings().boardVariantBit = false;
    ASSERT_EQ(vendorIn(0xB8, 0, 0, 10, got), TransferStatus::Completed);
    EXPECT_EQ(got[0] & 0x02, 0x00);

    // Serial number at EEPROM 0xFC08.
    ASSERT_EQ(vendorIn(0xA2, 0xFC08, 0, 16, got), TransferStatus::Completed);
    EXPECT_EQ(std::string(got.begin(), got.end()), "KELSIM0000000001");

    // CPLD: wValue = register << 8 | value.
    ASSERT_EQ(vendorOut(0xB7, 0x0260, 0, {0x00}), TransferStatus::Completed);
    ASSERT_EQ(vendorIn(0xB7, 0, 0, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x40, 0x00, 0x60, 0x00}));

    // Reference clocks: split over wValue/wIndex and whole in the data, which must agree.
    ASSERT_EQ(vendorOut(0xB9, 0x0304, 0x0102, {0x04, 0x03, 0x02, 0x01}), TransferStatus::Completed);
    EXPECT_EQ(card_.refClocks(), 0x01020304u);
    EXPECT_EQ(vendorOut(0xB9, 0x0304, 0x0102, {0x01, 0x02, 0x03, 0x04}), TransferStatus::Stalled);

    // ID codes: the count, then the codes.
    ASSERT_EQ(vendorIn(0xB3, 0, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0x01});
    ASSERT_EQ(vendorIn(0xB4, 0, 0, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x0A, 0xB1, 0xC0, 0xDD}));

    // XDATA and DATA bytes.
    ASSERT_EQ(vendorOut(0xA3, 0x1234, 0, {0x5A}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAE, 0x12, 0, {0xA5}), TransferStatus::Completed);
    EXPECT_EQ(card_.xdata(0x1234), 0x5A);
    EXPECT_EQ(card_.dataByte(0x12), 0xA5);
}

TEST_F(CardSim, TheFirmwareIsDeafWhileTheCpuIsHeldInReset)
{
    Bytes got;
    ASSERT_EQ(vendorOut(0xA0, 0xE600, 0, {0x01}), TransferStatus::Completed);
    EXPECT_EQ(vendorIn(0xA3, 0, 0, 1, got), TransferStatus::Stalled);
    ASSERT_EQ(vendorOut(0xA0, 0x0000, 0, {0x02, 0x00, 0x06}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xA0, 0xE600, 0, {0x00}), TransferStatus::Completed);
    ASSERT_EQ(vendorIn(0xA3, 0x0001, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0x00});
    ASSERT_EQ(vendorIn(0xA3, 0x0002, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0x06});
}

TEST_F(CardSim, FlashWritesFollowTheirAnnouncementChunkByChunk)
{
    constexpr auto kOk = TransferStatus::Completed;
    constexpr auto kStall = TransferStatus::Stalled;
    Bytes chunk(2048, 0x11), got;
    EXPECT_EQ(card_.flash(0, 4), Bytes(4, 0xFF));
    // A chunk nobody announced.
    EXPECT_EQ(vendorOut(0xAB, 0x0000, 0, chunk), kStall);
    // 2100 bytes at 0x1FC00: chunks at 0x1FC00 and 0x20400, wIndex the high half of each.
    ASSERT_EQ(vendorOut(0xAA, 0xFC00, 1, {0x00, 0x00, 0x08, 0x34}), kOk);
    EXPECT_EQ(vendorOut(0xAB, 0x0400, 2, chunk), kStall);  // not the next address
    EXPECT_EQ(vendorOut(0xAB, 0xFC00, 1, Bytes(2047, 0x11)), kStall);
    ASSERT_EQ(vendorOut(0xAB, 0xFC00, 1, chunk), kOk);
    EXPECT_EQ(vendorOut(0xAB, 0x0400, 1, Bytes(2048, 0x22)), kStall);  // the start's high half
    ASSERT_EQ(vendorOut(0xAB, 0x0400, 2, Bytes(2048, 0x22)), kOk);
    EXPECT_EQ(vendorOut(0xAB, 0x0C00, 2, chunk), kStall);  // the write is complete
    Bytes expected(2048, 0x11);
    expected.resize(2100, 0x22);
    EXPECT_EQ(card_.flash(0x1FC00, 2100), expected);
    EXPECT_EQ(card_.flash(0x1FC00 + 2100, 1), Bytes{0xFF});  // the fill was not written
    ASSERT_EQ(vendorIn(0xAB, 0x0400, 2, 52, got), kOk);
    EXPECT_EQ(got, Bytes(52, 0x22));

    // Ranges must lie in the 1 MiB flash.
    EXPECT_EQ(vendorOut(0xAA, 0xF800, 0x000F, {0x00, 0x00, 0x08, 0x01}), kStall);
    EXPECT_EQ(vendorOut(0xAA, 0xF800, 0x000F, {0x00, 0x00, 0x08, 0x00}), kOk);
    EXPECT_EQ(vendorIn(0xAB, 0xFFFF, 0x000F, 2, got), kStall);
    EXPECT_EQ(vendorIn(0xAB, 0xFFFF, 0x000F, 1, got), kOk);
    EXPECT_EQ(vendorOut(0xAA, 0, 0, {0, 0, 0}), kStall);

    // While the 8051 is held no firmware answers.
    ASSERT_EQ(vendorOut(0xA0, 0xE600, 0, {0x01}), kOk);
    EXPECT_TRUE(card_.cpuHeld());
    EXPECT_EQ(vendorOut(0xAA, 0, 0, {0, 0, 0, 1}), kStall);
    EXPECT_EQ(vendorIn(0xAB, 0, 0, 1, got), kStall);
    EXPECT_EQ(vendorIn(0xA1, 0, 0, 4, got), kStall);
    ASSERT_EQ(vendorOut(0xA0, 0x1000, 0, {0x01, 0x02}), kOk);
    EXPECT_EQ(card_.microcontrollerMemory(0x1000, 2), (Bytes{0x01, 0x02}));
}

// --- recording --------------------------------------------------------------------------

TEST_F(CardSim, RecordsEveryTransferInOrder)
{
    card_.clearTransfers();
    ASSERT_EQ(vendorOut(0xB1, 0, 0, {'S', 't', 'o', 'p'}), TransferStatus::Completed);
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    Bytes got;
    ASSERT_EQ(in(kReply, 8, got), TransferStatus::Completed);

    const auto records = card_.transfers();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].control);
    EXPECT_EQ(records[0].endpoint, 0x00);
    EXPECT_EQ(records[0].setup.bRequest, 0xB1);
    EXPECT_EQ(records[0].requested, 4u);
    EXPECT_EQ(records[0].data, (Bytes{'S', 't', 'o', 'p'}));
    EXPECT_FALSE(records[1].control);
    EXPECT_EQ(records[1].endpoint, kCommand);
    EXPECT_EQ(records[2].endpoint, kReply);
    EXPECT_EQ(records[2].requested, 8u);
    EXPECT_EQ(records[2].data, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(records[2].status, TransferStatus::Completed);
    EXPECT_EQ(records[2].timeUs, clock_.nowUs());
    EXPECT_LT(records[0].timeUs, records[1].timeUs);

    card_.setRecording(false);
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    EXPECT_EQ(card_.transfers().size(), 3u);
}

// A program on the simulated card (no test asking) must not pay for records.
TEST_F(CardSim, RecordsNothingAfterPowerUpUntilATestAsks)
{
    card_.powerCycle();
    ASSERT_EQ(vendorOut(0xB1, 0, 0, {'S', 't', 'o', 'p'}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAD, 0x50, 0, {0x00, 0x12}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAF, 0, 0, {0x01}), TransferStatus::Completed);
    EXPECT_TRUE(card_.transfers().empty());
    EXPECT_TRUE(card_.i2cWrites(0x50).empty());
    EXPECT_TRUE(card_.loadFpgaData().empty());
    EXPECT_EQ(card_.displayText(), "Stop") << "the card still acts";
}

// Host stacks carry at most 4096 bytes in one control data stage and refuse
// a longer one before anything is sent (libusb: MAX_CTRL_BUFFER_LENGTH; WinUSB:
// 4 KB): the card never sees it.
TEST_F(CardSim, ControlDataStagesOver4096BytesNeverReachTheCard)
{
    const Bytes image(4097, 0x3C);
    const Bytes before = card_.eeprom(0, 4097);
    ASSERT_NE(before, image);
    for (uint16_t length : {4097, 4096}) {
        SCOPED_TRACE(length);
        card_.clearTransfers();
        uint32_t moved = 99;
        const TransferStatus s = vendorOut(0xA2, 0, 0, Bytes(image.begin(), image.begin() + length), &moved);
        const bool fits = length <= 4096;
        EXPECT_EQ(s, fits ? TransferStatus::Completed : TransferStatus::Failed);
        EXPECT_EQ(moved, fits ? length : 0u);
        EXPECT_EQ(card_.transfers().size(), fits ? 1u : 0u);
        EXPECT_EQ(card_.eeprom(0, length), fits ? Bytes(image.begin(), image.begin() + length)
                                                : Bytes(before.begin(), before.begin() + length));
    }
    Bytes got;
    SetupPacket read{0xC0, 0xA2, 0, 0, 4097};
    got.assign(4097, 0);
    uint32_t moved = 99;
    card_.clearTransfers();
    EXPECT_EQ(conn_->control(read, got.data(), kTimeoutMs, moved), TransferStatus::Failed);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(card_.transfers().empty());
}

// A bulk or interrupt endpoint that answered STALL fails every transfer
// until the host clears its halt: CLEAR_FEATURE(ENDPOINT_HALT) (resetPipe),
// a port reset or SET_INTERFACE. What the card held for it is kept.
TEST_F(CardSim, AStalledEndpointStaysHaltedUntilTheHostClearsIt)
{
    const struct {
        const char* how;
        bool (*clear)(DeviceConnection&, uint8_t);
    } clears[] = {
        {"resetPipe", [](DeviceConnection& c, uint8_t ep) { return c.resetPipe(ep); }},
        {"port reset", [](DeviceConnection& c, uint8_t) { return c.reset(); }},
        {"SET_INTERFACE", [](DeviceConnection& c, uint8_t) { return c.setAltSetting(0); }},
    };
    card_.setFpgaConfigured(true);
    card_.setFpgaRegister(0x10, 0x01020304);
    for (const auto& clear : clears) {
        SCOPED_TRACE(clear.how);
        ASSERT_EQ(out(kCommand, {0, 0, 0, 0x10, 0, 0, 0, 1}), TransferStatus::Completed);
        card_.injectFault({kReply, 1, FaultKind::Stall});
        Bytes got;
        EXPECT_EQ(in(kReply, 4, got), TransferStatus::Stalled);
        EXPECT_TRUE(card_.halted(kReply));
        EXPECT_EQ(in(kReply, 4, got), TransferStatus::Stalled);
        EXPECT_EQ(in(kReply, 512, got), TransferStatus::Stalled);
        EXPECT_TRUE(got.empty());
        // Another endpoint is not halted with it.
        EXPECT_FALSE(card_.halted(kCommand));
        EXPECT_TRUE(clear.clear(*conn_, kReply));
        EXPECT_FALSE(card_.halted(kReply));
        EXPECT_EQ(in(kReply, 4, got), TransferStatus::Completed);
        EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    }

    // The interrupt endpoint too; clearing another endpoint does not help.
    card_.injectFault({kInterrupt, 1, FaultKind::Stall});
    Bytes got;
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Stalled);
    card_.raiseInterrupt({9, 8, 7, 6});
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Stalled);
    EXPECT_TRUE(conn_->resetPipe(kReply));
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Stalled);
    EXPECT_TRUE(conn_->resetPipe(kInterrupt));
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{9, 8, 7, 6}));

    // A STALL of a control request ends that request only.
    card_.injectFault({0x80, 1, FaultKind::Stall});
    Bytes byte(1);
    SetupPacket xdata{0xC0, 0xA3, 0, 0, 1};
    uint32_t moved = 0;
    EXPECT_EQ(conn_->control(xdata, byte.data(), kTimeoutMs, moved), TransferStatus::Stalled);
    EXPECT_EQ(conn_->control(xdata, byte.data(), kTimeoutMs, moved), TransferStatus::Completed);
}

}  // namespace
