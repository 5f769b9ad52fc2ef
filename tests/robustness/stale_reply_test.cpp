// A register read never returns another register's value as success after a
// reply that did not arrive whole.
#include "sim_card_test.h"

using cardsim::FaultKind;

namespace {

// Three registers are needed: one read that goes wrong, one that meets the leftovers, and one that
// shows the replies stay in step afterwards.
constexpr uint32_t kFirst = 0x10, kSecond = 0x20, kThird = 0x30;

class StaleReply : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        // Each register holds a digit of its own, so a value returned for the wrong register shows
        // where it came from.
        card().setFpgaRegister(kFirst, 0x11111111);
        card().setFpgaRegister(kSecond, 0x22222222);
        card().setFpgaRegister(kThird, 0x33333333);
        ASSERT_TRUE(device.open(0));
    }
    uint32_t read(uint32_t address, int32_t* code = nullptr)
    {
        // No register holds this value, so a read that stores nothing cannot pass for one of the
        // three.
        uint32_t value = 0xDEADBEEF;
        const int32_t rc = device.readFpga(&value, 1, address, 0);
        if (code) *code = rc;
        return value;
    }
    CQuorUSBDevice device;
};

struct BadReply {
    const char* what;
    cardsim::Fault fault;
};

// Late: the card answers after the host gave up (the time-out is 10 s).
const BadReply kBadReplies[] = {
    {"late", {0x82, 1, FaultKind::Delay, 0, 10001}},
    {"failed", {0x82, 1, FaultKind::Fail}},
    {"stalled", {0x82, 1, FaultKind::Stall}},
    {"short", {0x82, 1, FaultKind::Short, 2}},
    {"command cut short", {0x04, 1, FaultKind::Short, 1}},
};

TEST_F(StaleReply, LaterReadsGetTheirOwnRegister)
{
    // One device object runs through all rows, so each row also starts from whatever the recovery
    // before it left behind.
    for (const auto& bad : kBadReplies) {
        SCOPED_TRACE(bad.what);
        card().injectFault(bad.fault);
        int32_t rc = 0;
        read(kFirst, &rc);
        EXPECT_EQ(rc, QUOR_ERR_TRANSFER);
        EXPECT_EQ(read(kSecond, &rc), 0x22222222u);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read(kThird, &rc), 0x33333333u);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(card().queuedReplyBytes(), 0u);
    }
}

TEST_F(StaleReply, SettledEndpointKeepsTheNormalExchangeOnTheWire)
{
    card().injectFault({0x82, 1, FaultKind::Fail});
    read(kFirst);
    // This read does the clearing. The record is emptied only after it, so the third read is seen
    // alone: one command on 0x04 and one request for the 4 bytes of a single register on 0x82.
    read(kSecond);
    card().clearTransfers();
    EXPECT_EQ(read(kThird), 0x33333333u);
    EXPECT_EQ(transfersOn(0x04).size(), 1u);
    const auto replies = transfersOn(0x82);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].requested, 4u);
}

TEST_F(StaleReply, ClearedBeforeTheNextCommandGoesOut)
{
    card().injectFault({0x82, 1, FaultKind::Fail});
    read(kFirst);
    card().clearTransfers();
    read(kSecond);
    const auto all = card().transfers();
    ASSERT_GE(all.size(), 3u);
    // The stale reply is taken, the endpoint is found quiet, then the read.
    EXPECT_EQ(all[0].endpoint, 0x82);
    EXPECT_EQ(all[0].data, (quortest::Bytes{0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(all[1].endpoint, 0x82);
    EXPECT_EQ(all[1].status, quor::kit::TransferStatus::TimedOut);
    EXPECT_EQ(all[2].endpoint, 0x04);
}

TEST_F(StaleReply, SurvivesCloseAndOpenOfTheSameObject)
{
    card().injectFault({0x82, 1, FaultKind::Fail});
    read(kFirst);
    // Opening again must not count as a fresh start, since the card may still hold the first
    // reply.
    device.close();
    ASSERT_TRUE(device.open(0));
    int32_t rc = -1;
    EXPECT_EQ(read(kSecond, &rc), 0x22222222u);
    EXPECT_EQ(rc, 0);
}

TEST_F(StaleReply, CopiesShareTheKnowledge)
{
    // Copied while everything still works, so the copy can learn of the later failure only through
    // state it shares with the original.
    CQuorUSBDevice copy(device);
    card().injectFault({0x82, 1, FaultKind::Fail});
    read(kFirst);
    uint32_t value = 0;
    EXPECT_EQ(copy.readFpga(&value, 1, kSecond, 0), 0);
    EXPECT_EQ(value, 0x22222222u);
}

TEST_F(StaleReply, EndpointThatKeepsFailingRefusesTheRead)
{
    card().injectFault({0x82, 1, FaultKind::Fail});
    read(kFirst);
    // Both faults have nth 1: the read of kFirst uses up the first, so this one hits the next
    // transfer on 0x82.
    card().injectFault({0x82, 1, FaultKind::Fail});  // the clearing itself fails
    card().clearTransfers();
    int32_t rc = 0;
    read(kSecond, &rc);
    EXPECT_EQ(rc, QUOR_ERR_TRANSFER);
    EXPECT_TRUE(transfersOn(0x04).empty());  // no command while a stale reply may wait
    EXPECT_EQ(read(kThird, &rc), 0x33333333u);
    EXPECT_EQ(rc, 0);
}

}  // namespace
