// The simulated card's USB face, register file, injected faults and
// interrupts, driven through the backend interface as the kit drives it.
#include "card_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace cardsim_test;

// --- USB face ---------------------------------------------------------------

TEST_F(CardSim, DescribesItselfAsTheCardUnderThePrimaryGuidOnly)
{
    // Descriptors are compared byte for byte with multi-byte fields low byte first, so 0x00, 0x02
    // in the device descriptor is USB 2.0.
    const auto& info = conn_->info();
    EXPECT_EQ(info.deviceDescriptor,
              (Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02,
                     0x03, 0x01}));
    ASSERT_EQ(info.configDescriptors.size(), 1u);
    // The total length 0x2E is 46: 9 for the configuration, 9 for the interface and 7 for each of
    // four endpoints. Their addresses match the fixture's constants, with 512-byte packets for
    // bulk and 64 for the interrupt endpoint. Adding an endpoint changes the total and the
    // endpoint count as well.
    EXPECT_EQ(info.configDescriptors[0],
              (Bytes{0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,  //
                     0x09, 0x04, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00,  //
                     0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00,              //
                     0x07, 0x05, 0x04, 0x02, 0x00, 0x02, 0x00,              //
                     0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01,              //
                     0x07, 0x05, 0x08, 0x02, 0x00, 0x02, 0x00}));
    // The same text that the card holds in its EEPROM at 0xFC08.
    EXPECT_EQ(info.serialNumber, u"KELSIM0000000001");
    EXPECT_EQ(info.devicePath, "sim:0");
    EXPECT_EQ(info.busNumber, 1);
    EXPECT_EQ(info.deviceAddress, 2);

    auto* backend = quorusb_cardsim_backend(&quor::platform::clock);
    EXPECT_STREQ(backend->name(), "sim");
    EXPECT_EQ(backend->deviceCount(quor::kit::kPrimaryInterfaceGuid), 1u);
    EXPECT_EQ(backend->deviceCount(quor::kit::kFallbackInterfaceGuid), 0u);
    // Starts as None, so the first check shows that open() reports its reason through e.
    OpenError e = OpenError::None;
    EXPECT_EQ(backend->open(quor::kit::kFallbackInterfaceGuid, 0, e), nullptr);
    EXPECT_EQ(e, OpenError::NotFound);
    // Indexes count from 0, so with one card index 1 is already out of range.
    EXPECT_EQ(backend->open(quor::kit::kPrimaryInterfaceGuid, 1, e), nullptr);
    EXPECT_EQ(e, OpenError::NotFound);
    // The card is held, as a real card's claimed interface is: a second
    // claim is refused as busy until the first lets go.
    EXPECT_EQ(backend->open(quor::kit::kPrimaryInterfaceGuid, 0, e), nullptr);
    EXPECT_EQ(e, OpenError::Busy);
    // Destroying the connection is what releases the claim.
    conn_.reset();
    EXPECT_NE(open(), nullptr) << "let go, the card can be opened again";
}

// An open connection keeps the descriptors it was opened with, so a changed layout cannot alter
// them under a running user.
TEST_F(CardSim, ADifferentEndpointLayoutAppliesFromTheNextOpen)
{
    // Each entry gives address, transfer type (2 is bulk), packet size and interval.
    card_.setEndpointLayout({{0x82, 2, 512, 0}, {0x06, 2, 512, 0}});
    // Still the default layout of four endpoints, 9 + 9 + 4 * 7 bytes.
    EXPECT_EQ(conn_->info().configDescriptors[0].size(), 46u);
    conn_.reset();
    auto second = open();
    ASSERT_NE(second, nullptr);
    const Bytes& blob = second->info().configDescriptors[0];
    // 9 + 9 + 2 * 7 bytes for two endpoints.
    ASSERT_EQ(blob.size(), 32u);
    // Offset 13 is byte 4 of the interface descriptor, which starts at 9.
    EXPECT_EQ(blob[13], 2) << "bNumEndpoints";
    // The endpoint descriptors start at 18, so the second is at 25 and its address at 27.
    EXPECT_EQ(blob[27], 0x06);
    uint32_t n = 0;
    uint8_t word[12] = {0x80, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 1};
    // The command itself is well formed; the transfer fails because of the endpoint.
    EXPECT_EQ(second->transfer(kCommand, 2, word, 12, kTimeoutMs, n), TransferStatus::Failed)
        << "0x04 is not in this layout";
}

// Covers both sides of a missing card: the backend does not list it, and a connection opened
// earlier gets NoDevice. open() answers NotFound here, not Busy, although conn_ still exists.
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

// Closing a connection is not a reset. A register value and the display text, one set over the
// command endpoint and one by a vendor request, must both be there for the next connection.
TEST_F(CardSim, StateOutlivesCloseAndOpen)
{
    ASSERT_EQ(out(kCommand, {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0xCA, 0xFE, 0xF0, 0x0D}),
              TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xB1, 0, 0, {'C', 'o', 'n', 'n'}), TransferStatus::Completed);
    // Released before open() is called, since a second claim would be refused as busy.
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
    // A command is made of big-endian words. The first holds the flags and the address, where the
    // top bit means write; the second is the word count, and the values follow. Here that is a
    // write of one word, 0x12345678, to 0x10.
    ASSERT_EQ(out(kCommand, {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78}, &moved),
              TransferStatus::Completed);
    EXPECT_EQ(moved, 12u);
    EXPECT_EQ(card_.fpgaRegister(0x10), 0x12345678u);
    // The same command without the top bit is a read, and its data is fetched by a separate
    // transfer on the reply endpoint.
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    Bytes got;
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x12, 0x34, 0x56, 0x78}));
    // Shows that the card took both commands as well formed, which the transfer status does not
    // tell.
    EXPECT_EQ(card_.protocolErrors(), 0u);
}

// Bit 30 of the first word holds the address for the whole run; without it the address goes up by
// one per word. The reads reuse the registers written at the start.
TEST_F(CardSim, RunsOfSeveralWordsIncrementOrHoldTheAddress)
{
    // Three words from 0x20 on, then two words both at 0x30.
    ASSERT_EQ(out(kCommand, {0x80, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                             0x00, 0x02, 0x00, 0x00, 0x00, 0x03}),
              TransferStatus::Completed);
    ASSERT_EQ(out(kCommand, {0xC0, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB,
                             0xBB, 0xBB}),
              TransferStatus::Completed);
    // The third word of a run from 0x20 lands at 0x22.
    EXPECT_EQ(card_.fpgaRegister(0x22), 3u);
    // Both words went to 0x30, so the later one remains and 0x31 is untouched.
    EXPECT_EQ(card_.fpgaRegister(0x30), 0xBBBBBBBBu);
    EXPECT_EQ(card_.fpgaRegister(0x31), 0u);

    // A read of three words; the reply fits one larger transfer (short packet).
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03}), TransferStatus::Completed);
    Bytes got;
    // Twelve bytes end the 512-byte read early and it still completes, without waiting for more.
    ASSERT_EQ(in(kReply, 512, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));

    // A fixed-address read of two words.
    ASSERT_EQ(out(kCommand, {0x40, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x02}), TransferStatus::Completed);
    // First byte 0x40 sets bit 30 without the write bit, so register 0x21 is read twice and both
    // words are 2.
    ASSERT_EQ(in(kReply, 8, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 2, 0, 0, 0, 2}));
    EXPECT_EQ(card_.protocolErrors(), 0u);
}

// A packet longer than the host's buffer overflows it, as on a real bus: the
// bytes that fit arrive, the rest of that packet is lost. A read command's
// reply is one packet; with packReplies, replies queued together are one.
TEST_F(CardSim, ReplyPacketsAreAReplyEachOrPackedAndOverflowASmallerRead)
{
    struct Case {
        const char* name;
        bool packed;
        uint32_t readBytes;
        TransferStatus status;
        Bytes first;  // what the first read gets
        size_t left;  // reply bytes the card still holds after it
    };
    // How left comes about: four one-word replies are 16 bytes, and a read that takes one leaves
    // 12. Packed, all 16 form one packet, so a 4-byte read loses the other 12 and leaves 0. In the
    // last row 6 of 8 bytes arrive and 2 are lost, but the reply after it is a packet of its own
    // and its 4 bytes stay.
    const Case cases[] = {
        {"a packet per reply, a whole packet asked", false, 512, TransferStatus::Completed, {0, 0, 0, 5}, 12},
        {"a packet per reply, a reply asked", false, 4, TransferStatus::Completed, {0, 0, 0, 5}, 12},
        {"packed, a whole packet asked", true, 512, TransferStatus::Completed,
         {0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8}, 0},
        {"packed, a reply asked", true, 4, TransferStatus::Overflow, {0, 0, 0, 5}, 0},
        {"a two-word reply, a word asked", false, 6, TransferStatus::Overflow, {0, 0, 0, 6, 0, 0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the replies a previous row left queued, which would otherwise be counted in left.
        // The settings and registers must therefore be set after it.
        card_.powerCycle();
        card_.settings().packReplies = c.packed;
        // Registers 0x50 to 0x53 hold 5 to 8, so a reply tells which register it came from.
        for (uint32_t i = 0; i < 4; ++i) card_.setFpgaRegister(0x50 + i, 5 + i);
        // True for the last row alone; a new row that overflows without packing would also take
        // this branch.
        if (c.status == TransferStatus::Overflow && !c.packed) {
            // One command for two words, then one for one.
            ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x02}), TransferStatus::Completed);
            ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x53, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
        } else {
            for (uint8_t i = 0; i < 4; ++i)
                ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, static_cast<uint8_t>(0x50 + i), 0x00, 0x00, 0x00, 0x01}),
                          TransferStatus::Completed);
        }
        Bytes got;
        EXPECT_EQ(in(kReply, c.readBytes, got), c.status);
        EXPECT_EQ(got, c.first);
        // Tells lost bytes from waiting ones, which the status and the received bytes cannot do.
        EXPECT_EQ(card_.queuedReplyBytes(), c.left);
    }
}

// The transfer completes even for a malformed command, since the endpoint accepts the bytes before
// they are interpreted. What shows the rejection is the error count, with no register changed and
// no reply queued.
TEST_F(CardSim, MalformedCommandsAreCountedAndIgnored)
{
    // A read must be exactly 8 bytes, and a write 8 plus 4 per word: two words need 16 bytes, so
    // 12 are refused. The address takes the low 25 bits, which makes 0x01FFFFFF the last one, and
    // a run of two from there does not fit. Bits 25 and 29 must be zero.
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
        // Sets the error count back to zero, so each row can expect exactly 1.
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
    // The wait is exactly the 250 ms asked for, passed on the virtual clock, with no transfer cost
    // added.
    EXPECT_EQ(clock_.nowUs() - before, 250000u);
}

// Register 0 reflects the loaded design and not what was last written: zeros while unconfigured,
// the version afterwards. A write to it completes like any other but has no effect.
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
    // Both use register 0x10, so after a write and a read the reply is 12 34 56 78.
    const Bytes write = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    const Bytes read = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    uint32_t moved = 99;
    Bytes got;

    // Fail: nothing moves, the card does not act. The 2nd transfer on 0x04.
    card_.injectFault({kCommand, 2, FaultKind::Fail});
    card_.injectFault({kReply, 1, FaultKind::Fail});  // not triggered by 0x04 traffic
    // The first transfer on 0x04 passes and queues a reply of zeros; the second, a write, is the
    // one that fails.
    ASSERT_EQ(out(kCommand, read), TransferStatus::Completed);
    EXPECT_EQ(out(kCommand, write, &moved), TransferStatus::Failed);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(card_.fpgaRegister(0x10), 0u);
    // This fault was still waiting, because transfers on 0x04 do not count for 0x82.
    EXPECT_EQ(in(kReply, 4, got), TransferStatus::Failed);
    EXPECT_EQ(card_.queuedReplyBytes(), 4u) << "the failed fetch left the reply queued";

    // Short on IN: one byte fewer reaches the host.
    card_.powerCycle();
    card_.setRecording(true);
    ASSERT_EQ(out(kCommand, write), TransferStatus::Completed);
    ASSERT_EQ(out(kCommand, read), TransferStatus::Completed);
    // Takes one byte off the transfer, so 3 of the 4 reply bytes arrive and the status is still
    // Completed.
    card_.injectFault({kReply, 1, FaultKind::Short, 1});
    EXPECT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x12, 0x34, 0x56}));

    // Short on OUT: the card gets a truncated command, which is malformed.
    card_.injectFault({kCommand, 1, FaultKind::Short, 4});
    EXPECT_EQ(out(kCommand, write, &moved), TransferStatus::Completed);
    // 12 - 4 = 8 bytes: the header survives and announces one word, but the value is missing. The
    // host learns of it only through the count.
    EXPECT_EQ(moved, 8u);
    EXPECT_EQ(card_.protocolErrors(), 1u);

    // Stall on a control request.
    card_.injectFault({0x80, 1, FaultKind::Stall});
    EXPECT_EQ(vendorIn(0xA3, 0, 0, 1, got), TransferStatus::Stalled);
    // A fault is used up by the transfer it hits, so the same request now succeeds.
    EXPECT_EQ(vendorIn(0xA3, 0, 0, 1, got), TransferStatus::Completed);
}

// The delay is compared with the transfer's own time-out. A shorter one adds to the transfer's
// normal cost and the card acts; a longer one ends at the time-out and the card does not act.
TEST_F(CardSim, ADelayWithinTheTimeOutCompletesLateBeyondItTimesOut)
{
    const Bytes write = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    card_.injectFault({kCommand, 1, FaultKind::Delay, 0, 30});
    uint64_t before = clock_.nowUs();
    EXPECT_EQ(out(kCommand, write), TransferStatus::Completed);
    // 30 ms of delay plus the ordinary cost of one transfer.
    EXPECT_EQ(clock_.nowUs() - before, 30000u + clock_.busTransferCostUs());
    EXPECT_EQ(card_.fpgaRegister(0x10), 0x12345678u);

    card_.powerCycle();
    card_.setRecording(true);
    card_.injectFault({kCommand, 1, FaultKind::Delay, 0, 5000});
    before = clock_.nowUs();
    uint32_t moved = 99;
    EXPECT_EQ(out(kCommand, write, &moved, 1000), TransferStatus::TimedOut);
    // The host gives up after its 1000 ms and does not sit out the 5000 ms delay.
    EXPECT_EQ(clock_.nowUs() - before, 1000000u);
    EXPECT_EQ(moved, 0u);
    // A command that timed out was not carried out late either.
    EXPECT_EQ(card_.fpgaRegister(0x10), 0u);
}

// --- interrupt endpoint ---------------------------------------------------------------

TEST_F(CardSim, InterruptReadsTakeQueuedMessagesOrTimeOut)
{
    Bytes got;
    const uint64_t before = clock_.nowUs();
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::TimedOut);
    // An empty queue costs exactly the time-out.
    EXPECT_EQ(clock_.nowUs() - before, 100000u);
    // Two messages are queued, and each read takes one, oldest first.
    card_.raiseInterrupt({1, 2, 3, 4});
    card_.raiseInterrupt({9});
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::Completed);
    // A one-byte message is filled up to four bytes by the card. The zeros are not left over from
    // the buffer, which in() fills with 0xEE.
    EXPECT_EQ(got, (Bytes{9, 0, 0, 0}));
}

// Waits (without sleeping) until a transfer is pending on `ep`.
void awaitPending(uint8_t ep)
{
    while (SimCard::instance().pendingTransfers(ep) == 0) std::this_thread::yield();
}

// A read without a time-out can end in three ways, tried in turn on a thread of its own.
// Unplugging comes last because the connection is of no use after it.
TEST_F(CardSim, APendingInfiniteReadEndsWithTheInterruptAbortOrUnplug)
{
    // Runs on the other thread and writes to status and got by reference, so the test may look at
    // them only after join().
    auto listen = [&](TransferStatus& status, Bytes& got) {
        got.assign(4, 0);
        uint32_t n = 0;
        status = conn_->transfer(kInterrupt, USB_ATTR_INTERRUPT, got.data(), 4, quor::kit::kInfiniteTimeout, n);
        got.resize(n);
    };
    TransferStatus status = TransferStatus::Failed;
    Bytes got;

    std::thread a(listen, std::ref(status), std::ref(got));
    // The event must meet a read that is already waiting; an abort sent too early could find
    // nothing to cancel and leave join() waiting.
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
    // Ends the pending read and also makes later requests on this connection answer NoDevice.
    card_.unplug();
    c.join();
    EXPECT_EQ(status, TransferStatus::NoDevice);
    Bytes sfr;
    EXPECT_EQ(vendorIn(0xB8, 0, 0, 10, sfr), TransferStatus::NoDevice);
    EXPECT_EQ(quorusb_cardsim_backend(&quor::platform::clock)->deviceCount(quor::kit::kPrimaryInterfaceGuid), 0u);
    // Plugs the card back in, so the backend lists it again, but a connection from before the
    // unplug does not come back with it.
    card_.powerCycle();
    card_.setRecording(true);
    EXPECT_EQ(quorusb_cardsim_backend(&quor::platform::clock)->deviceCount(quor::kit::kPrimaryInterfaceGuid), 1u);
    EXPECT_EQ(vendorIn(0xB8, 0, 0, 10, sfr), TransferStatus::NoDevice) << "the old handle stays gone";
}

TEST_F(CardSim, TheInterruptTimerSendsCountedMessagesToWaitingReads)
{
    ::setenv("QUORUSB_SIM_INTERRUPT_MS", "3", 1);
    // The variable is read during the power cycle, so it has to be set before this call and can be
    // removed right after it.
    card_.powerCycle();
    card_.setRecording(true);
    ::unsetenv("QUORUSB_SIM_INTERRUPT_MS");
    // The interval taken at power-up stays in force although the variable is gone.
    EXPECT_EQ(card_.settings().interruptEveryMs, 3u);

    // With no time-out, a timer that sent nothing would hang the test here and not fail a check.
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
    // The message is a counter that starts at 1, high byte first.
    EXPECT_EQ(got, (Bytes{0, 0, 0, 1}));
    // A raised message still comes first; the timer counts on after it.
    card_.raiseInterrupt({7});
    EXPECT_EQ(waitForever(got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(waitForever(got), TransferStatus::Completed);
    // The raised message did not use up a number.
    EXPECT_EQ(got, (Bytes{0, 0, 0, 2}));

    card_.powerCycle();
    card_.setRecording(true);
    // The variable is no longer set, so this power cycle turns the timer off and the read below
    // runs into its time-out.
    EXPECT_EQ(card_.settings().interruptEveryMs, 0u);
    EXPECT_EQ(in(kInterrupt, 4, got, 100), TransferStatus::TimedOut);
}

}  // namespace
