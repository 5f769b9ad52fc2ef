// The WinUSB backend's bulk and interrupt transfers: single ones, queues in
// both directions, aborts, time-outs and halted pipes.
#include "winusb_test_fixture.h"

namespace quortest {
namespace {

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

}  // namespace
}  // namespace quortest
