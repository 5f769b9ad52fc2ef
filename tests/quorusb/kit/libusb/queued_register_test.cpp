// Register runs through the card library and the real libusb code, their
// commands and replies in flight together, against the simulated card on
// umockdev's emulated /dev/bus/usb: what the card receives, the codes the
// caller gets for every fault of every transfer, and the queued replies
// ended by an abort, a time-out, an unplug or a close on another thread.
#include "sim_card_over_libusb.h"

#include "QuorUsb.h"

#include "cardsim/sim_card.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quor::usbfs {
namespace {

using Bytes = std::vector<uint8_t>;
using cardsim::FaultKind;

constexpr uint8_t kCommandEndpoint = 0x04;
constexpr uint8_t kReplyEndpoint = 0x82;
// Short time-outs keep the timed-out cases quick on the real clock.
constexpr uint32_t kTimeOutMs = 200;
// A transfer the card delays this long ends at the host's time-out, also
// when the waiting thread wakes well after its deadline on a loaded
// machine (a transfer that completed by then is rightly taken as done).
constexpr uint32_t kPastTheTimeOutMs = kTimeOutMs + 2000;
// A reply the card holds on to until something ends the wait.
constexpr uint32_t kHeldMs = 20000;
// Generous: this only keeps a broken build from hanging the suite.
constexpr uint32_t kReturnLimitMs = 30000;

bool eventually(const std::function<bool()>& ready)
{
    return usbfs::eventually(ready, kReturnLimitMs);
}

class QueuedRegistersOverLibusb : public SimCardOverLibusb {
protected:
    uint32_t endpointTimeOutMs() const override { return kTimeOutMs; }

    // The card back in working order reads what was written.
    void expectWorkingRead()
    {
        card().setFpgaRegister(0x44, 0x4444);
        uint32_t value = 0;
        EXPECT_EQ(device_->readFpga(&value, 1, 0x44, 0), 0);
        EXPECT_EQ(value, 0x4444u);
    }

};

// Whether the card sends each reply in a packet of its own or packs those
// queued together.
const bool kPacking[] = {false, true};

TEST_F(QueuedRegistersOverLibusb, RunsReachTheCardInOrderWithSeveralTransfersInFlight)
{
    constexpr uint32_t kCount = 40;
    for (bool packed : kPacking) {
        SCOPED_TRACE(packed ? "replies packed together" : "a packet per reply");
        card().settings().packReplies = packed;
        card().clearTransfers();
        std::vector<uint32_t> values(kCount);
        for (uint32_t i = 0; i < kCount; ++i) values[i] = (packed ? 0xC1DE0000 : 0xC0DE0000) + i;
        ASSERT_EQ(device_->writeFpga(values.data(), kCount, 0x200, 0), 0);
        std::vector<uint32_t> back(kCount, 0);
        ASSERT_EQ(device_->readFpga(back.data(), kCount, 0x200, 0), 0);
        EXPECT_EQ(back, values);

        const auto commands = on(kCommandEndpoint);
        ASSERT_EQ(commands.size(), 2 * kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
            const uint32_t a = 0x200 + i;
            EXPECT_EQ(commands[i].data, (Bytes{0x80, 0, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), 0, 0, 0,
                                               1, static_cast<uint8_t>(values[i] >> 24), 0xDE, 0, static_cast<uint8_t>(i)}))
                << i;
            EXPECT_EQ(commands[kCount + i].data,
                      (Bytes{0, 0, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), 0, 0, 0, 1}))
                << i;
        }
        // Every reply's bytes went to the host once, in order.
        Bytes sent;
        unsigned packets = 0;
        for (const cardsim::RecordedTransfer& t : on(kReplyEndpoint)) {
            if (t.data.empty()) continue;
            sent.insert(sent.end(), t.data.begin(), t.data.end());
            ++packets;
        }
        EXPECT_EQ(sent.size(), 4 * kCount);
        if (!packed) {
            EXPECT_EQ(packets, kCount);
        }
        // Commands, and replies, were on the bus together.
        EXPECT_GT(card_->mostInFlight(kCommandEndpoint), 1u);
        EXPECT_GT(card_->mostInFlight(kReplyEndpoint), 1u);
        EXPECT_TRUE(eventually([&] { return card_->inFlight() == 0; }));
    }
}

// Every transfer of a register run failing in every way gives the code it
// gives one transfer at a time on the simulated card's own backend, and
// leaves the card usable.
TEST_F(QueuedRegistersOverLibusb, EveryFaultOfEveryTransferGivesCode6)
{
    struct Op {
        const char* name;
        std::function<int32_t(CQuorUSBDevice&)> run;
        std::vector<std::pair<uint8_t, unsigned>> transfers;  // endpoint, nth on it
    };
    const Op ops[] = {
        {"readFpga",
         [](CQuorUSBDevice& d) {
             uint32_t v[2];
             return d.readFpga(v, 2, 0x10, 0);
         },
         {{kCommandEndpoint, 1}, {kReplyEndpoint, 1}, {kCommandEndpoint, 2}, {kReplyEndpoint, 2}}},
        {"writeFpga",
         [](CQuorUSBDevice& d) {
             const uint32_t v[2] = {1, 2};
             return d.writeFpga(v, 2, 0x10, 0);
         },
         {{kCommandEndpoint, 1}, {kCommandEndpoint, 2}}},
    };
    const cardsim::Fault kinds[] = {
        {0, 1, FaultKind::Fail},
        {0, 1, FaultKind::Stall},
        {0, 1, FaultKind::Short, 1},
        {0, 1, FaultKind::Delay, 0, kPastTheTimeOutMs},
        {0, 1, FaultKind::Unplug},
    };
    for (bool packed : kPacking) {
        for (const Op& op : ops) {
            for (const auto& transfer : op.transfers) {
                // A card that packs may send both replies in the first
                // packet: the run then needs no second read, and a fault
                // there fails nothing.
                if (packed && transfer.first == kReplyEndpoint && transfer.second > 1) continue;
                for (const cardsim::Fault& kind : kinds) {
                    SCOPED_TRACE(std::string(op.name) + ", endpoint " + std::to_string(transfer.first) + " #" +
                                 std::to_string(transfer.second) + ", fault " + std::to_string(static_cast<int>(kind.kind)) +
                                 (packed ? ", replies packed" : ""));
                    card().settings().packReplies = packed;
                    cardsim::Fault fault = kind;
                    fault.endpoint = transfer.first;
                    fault.nth = transfer.second;
                    card().injectFault(fault);
                    EXPECT_EQ(op.run(*device_), 6);
                    EXPECT_TRUE(eventually([&] { return card_->inFlight() == 0; }));
                    if (kind.kind == FaultKind::Unplug) {
                        // The card left the bus: the emulated one goes too, and
                        // a fresh one is plugged.
                        EXPECT_EQ(op.run(*device_), 6);
                        device_.reset();
                        bed_->unplug(*card_);
                        plugAndOpen();
                    }
                    EXPECT_EQ(op.run(*device_), 0);
                    expectWorkingRead();
                }
            }
        }
    }
}

// A run whose second reply the card holds back, ended from another thread.
TEST_F(QueuedRegistersOverLibusb, HeldReplyEndedFromAnotherThread)
{
    enum class End { AbortReplies, Close, Unplug };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"abort of the reply endpoint", End::AbortReplies},
        {"close", End::Close},
        {"unplug", End::Unplug},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (UsbEndpoint* ep : device_->endpointList) ep->timeOut = kHeldMs * 2;
        card().injectFault({kReplyEndpoint, 2, FaultKind::Delay, 0, kHeldMs});
        card().clearTransfers();
        std::atomic<int32_t> result{-1};
        uint32_t values[4] = {};
        std::thread reader([&] { result = device_->readFpga(values, 4, 0x10, 0); });
        // The first reply taken and the second held: a reply transfer merely
        // waiting for its command to reach the card is not the held one, and
        // ending the run then would leave the card's hold for a later read.
        const bool held = eventually(
            [] { return on(kReplyEndpoint).size() == 1 && card().pendingTransfers(kReplyEndpoint) != 0; });
        switch (c.end) {
        case End::AbortReplies: device_->endpointList[1]->abort(); break;
        case End::Close: device_->close(); break;
        case End::Unplug: bed_->unplug(*card_); break;
        }
        reader.join();
        ASSERT_TRUE(held);
        EXPECT_EQ(result.load(), 6);
        EXPECT_TRUE(eventually([&] { return card_->inFlight() == 0; }));
        if (c.end == End::AbortReplies) {
            for (UsbEndpoint* ep : device_->endpointList) ep->timeOut = kTimeOutMs;
            expectWorkingRead();
        } else {
            EXPECT_EQ(device_->readFpga(values, 1, 0x10, 0), c.end == End::Close ? 5 : 6);
            device_.reset();
            if (c.end == End::Close) bed_->unplug(*card_);
            plugAndOpen();
        }
    }
}

// The card holds back the replies of a run that another thread then ends,
// and sends them only once the run has given up: at the worst moment, after
// the reply endpoint was cleared of what the card held then. The next read
// waits for them instead of taking one for its own.
TEST_F(QueuedRegistersOverLibusb, RepliesReleasedAfterAnAbortAreNotTakenByTheNextRead)
{
    // Well past the drain's quiet wait, well within the replies' time-out.
    constexpr uint32_t kLateMs = 300;
    for (UsbEndpoint* ep : device_->endpointList) ep->timeOut = 10 * kLateMs;
    for (uint32_t i = 0; i < 4; ++i) card().setFpgaRegister(0x10 + i, 0x1010 + i);
    card().setFpgaRegister(0x44, 0x4444);
    card().injectFault({kCommandEndpoint, 2, FaultKind::LateReply, 0, kLateMs});
    std::atomic<int32_t> result{-1};
    uint32_t values[4] = {};
    std::thread reader([&] { result = device_->readFpga(values, 4, 0x10, 0); });
    // The first reply taken, the second waited for.
    const bool held = eventually(
        [] { return on(kReplyEndpoint).size() == 1 && card().pendingTransfers(kReplyEndpoint) != 0; });
    device_->endpointList[1]->abort();
    reader.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(result.load(), 6);
    EXPECT_EQ(values[0], 0x1010u);
    uint32_t value = 0;
    EXPECT_EQ(device_->readFpga(&value, 1, 0x44, 0), 0);
    EXPECT_EQ(value, 0x4444u);
}

// A card's FIFO may send replies queued together in one packet. A run reads
// its replies right either way, asks a whole packet of the reply endpoint
// each time, and leaves nothing of them for the next read.
TEST_F(QueuedRegistersOverLibusb, RunReadsRightWhetherOrNotTheCardPacksItsReplies)
{
    constexpr uint32_t kCount = 16;
    // The card holds the run's replies until its commands have all come, so
    // that they queue together: long enough for a loaded machine to send
    // sixteen commands, well within the replies' time-out.
    constexpr uint32_t kGatherMs = 500;
    for (UsbEndpoint* ep : device_->endpointList) ep->timeOut = 10 * kGatherMs;
    constexpr uint32_t kPacketBytes = 512;  // 0x82's maximum packet size at high speed
    struct Case {
        const char* name;
        bool packed;
    };
    const Case cases[] = {{"a packet per reply", false}, {"replies packed together", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card().settings().packReplies = c.packed;
        Bytes expected;
        for (uint32_t i = 0; i < kCount; ++i) {
            const uint32_t value = 0x30300000 + i * 0x01010101u;
            card().setFpgaRegister(0x300 + i, value);
            for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(value >> shift));
        }
        card().injectFault({kCommandEndpoint, 1, FaultKind::LateReply, 0, kGatherMs});
        card().clearTransfers();
        std::vector<uint32_t> back(kCount, 0);
        ASSERT_EQ(device_->readFpga(back.data(), kCount, 0x300, 0), 0);
        for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(back[i], 0x30300000 + i * 0x01010101u) << i;

        const auto commands = on(kCommandEndpoint);
        ASSERT_EQ(commands.size(), kCount);
        for (uint32_t i = 0; i < kCount; ++i)
            EXPECT_EQ(commands[i].data, (Bytes{0, 0, 0x03, static_cast<uint8_t>(i), 0, 0, 0, 1})) << i;
        // What the card sent, packet by packet, and what the host asked.
        Bytes sent;
        unsigned packets = 0;
        for (const cardsim::RecordedTransfer& t : on(kReplyEndpoint)) {
            EXPECT_EQ(t.requested, kPacketBytes);
            if (t.data.empty()) continue;  // a read the run no longer needed, ended
            EXPECT_EQ(t.status, kit::TransferStatus::Completed);
            sent.insert(sent.end(), t.data.begin(), t.data.end());
            ++packets;
        }
        EXPECT_EQ(sent, expected);
        if (c.packed) {
            EXPECT_LT(packets, kCount);
        } else {
            EXPECT_EQ(packets, kCount);
        }
        EXPECT_TRUE(eventually([&] { return card_->inFlight() == 0; }));
        EXPECT_EQ(card().protocolErrors(), 0u);
        expectWorkingRead();
    }
}

// A run whose replies came packed and then failed: what the card still owes
// is waited for, what came is not owed again, and the next reads take their
// own replies.
TEST_F(QueuedRegistersOverLibusb, APackedRunThatFailsLeavesTheNextReadsTheirOwnReplies)
{
    constexpr uint32_t kCount = 16;
    constexpr uint32_t kGatherMs = 60;
    const cardsim::Fault faults[] = {
        {kReplyEndpoint, 1, FaultKind::Stall},
        {kReplyEndpoint, 1, FaultKind::Short, 1},
        {kReplyEndpoint, 1, FaultKind::Delay, 0, kPastTheTimeOutMs},
    };
    for (const cardsim::Fault& fault : faults) {
        SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault.kind)));
        card().settings().packReplies = true;
        for (uint32_t i = 0; i < kCount; ++i) card().setFpgaRegister(0x400 + i, 0x4000 + i);
        card().injectFault({kCommandEndpoint, 1, FaultKind::LateReply, 0, kGatherMs});
        card().injectFault(fault);
        std::vector<uint32_t> back(kCount, 0);
        EXPECT_EQ(device_->readFpga(back.data(), kCount, 0x400, 0), 6);
        EXPECT_TRUE(eventually([&] { return card_->inFlight() == 0; }));
        expectWorkingRead();
        std::fill(back.begin(), back.end(), 0);
        ASSERT_EQ(device_->readFpga(back.data(), kCount, 0x400, 0), 0);
        for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(back[i], 0x4000 + i) << i;
    }
}

// A command of a run that runs out of time ends the commands queued behind
// it before they reach the card: none may arrive after the gap it leaves.
TEST_F(QueuedRegistersOverLibusb, ATimedOutCommandEndsTheCommandsBehindItBeforeTheyReachTheCard)
{
    constexpr uint32_t kCount = 4;
    const uint32_t values[kCount] = {1, 2, 3, 4};
    for (uint32_t i = 0; i < kCount; ++i) card().setFpgaRegister(0x500 + i, 0xEE);
    card().injectFault({kCommandEndpoint, 1, FaultKind::Delay, 0, kPastTheTimeOutMs});
    uint32_t written = 99;
    EXPECT_EQ(device_->writeFpga(values, kCount, 0x500, 0, &written), 6);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(eventually([&] { return card_->inFlight() == 0; }));
    for (const cardsim::RecordedTransfer& t : on(kCommandEndpoint))
        EXPECT_NE(t.status, kit::TransferStatus::Completed) << "a command reached the card after the one that timed out";
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(card().fpgaRegister(0x500 + i), 0xEEu) << i;
    expectWorkingRead();
}

}  // namespace
}  // namespace quor::usbfs
