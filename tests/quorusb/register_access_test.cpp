#include "sim_card_test.h"

using quortest::Bytes;

namespace {

class RegisterAccess : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
    }
    CQuorUSBDevice device;
};

TEST_F(RegisterAccess, WriteSendsTheGoldenCommand)
{
    const uint32_t value = 0x12345678;
    EXPECT_EQ(device.writeFpga(&value, 1, 0x10, 0), 0);
    auto sent = transfersOn(0x04);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (Bytes{0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_TRUE(transfersOn(0x82).empty());  // a write has no reply
    EXPECT_EQ(card().fpgaRegister(0x10), 0x12345678u);
}

TEST_F(RegisterAccess, ReadSendsTheGoldenCommandAndTakesTheReplyMostSignificantFirst)
{
    card().setFpgaRegister(0x10, 0x12345678);
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0x10, 0), 0);
    EXPECT_EQ(value, 0x12345678u);
    auto sent = transfersOn(0x04);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (Bytes{0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}));
    auto replies = transfersOn(0x82);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].requested, 4u);
    EXPECT_EQ(replies[0].data, (Bytes{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(RegisterAccess, RunsAdvanceTheAddressUnlessFixed)
{
    const uint32_t values[3] = {1, 2, 3};
    EXPECT_EQ(device.writeFpga(values, 3, 0x1FFFFFD, 0), 0);
    EXPECT_EQ(device.writeFpga(values, 3, 0x40, 1), 0);
    auto sent = transfersOn(0x04);
    ASSERT_EQ(sent.size(), 6u);
    const Bytes heads[6] = {{0x81, 0xFF, 0xFF, 0xFD}, {0x81, 0xFF, 0xFF, 0xFE}, {0x81, 0xFF, 0xFF, 0xFF},
                            {0xC0, 0x00, 0x00, 0x40}, {0xC0, 0x00, 0x00, 0x40}, {0xC0, 0x00, 0x00, 0x40}};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Bytes(sent[i].data.begin(), sent[i].data.begin() + 4), heads[i]) << i;
    EXPECT_EQ(card().fpgaRegister(0x40), 3u);  // the last write of the fixed run wins

    uint32_t back[3] = {};
    card().clearTransfers();
    EXPECT_EQ(device.readFpga(back, 3, 0x40, 7), 0);
    sent = transfersOn(0x04);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& t : sent) EXPECT_EQ(t.data, (Bytes{0x40, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(back[0], 3u);
    EXPECT_EQ(back[2], 3u);
}

struct BadRun {
    const char* what;
    bool nullData;
    uint32_t count;
    uint32_t address;
};

const BadRun kBadRuns[] = {
    {"count 0", false, 0, 0},
    {"null data", true, 1, 0},
    {"past the last address", false, 2, 0x1FFFFFF},
    {"address beyond 25 bits", false, 1, 0x2000000},
    {"huge count wraps 32 bits", false, 0xFFFFFFFF, 2},
};

TEST_F(RegisterAccess, BadArgumentsGive1BeforeTheConnectionIsLookedAt)
{
    uint32_t words[2] = {};
    CQuorUSBDevice closed;
    for (const auto& run : kBadRuns) {
        uint32_t* data = run.nullData ? nullptr : words;
        for (CQuorUSBDevice* d : {&device, &closed}) {
            EXPECT_EQ(d->readFpga(data, run.count, run.address, 0), 1) << run.what;
            EXPECT_EQ(d->writeFpga(data, run.count, run.address, 0), 1) << run.what;
        }
    }
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(RegisterAccess, LastAddressIsAccepted)
{
    uint32_t value = 5;
    EXPECT_EQ(device.writeFpga(&value, 1, 0x1FFFFFF, 0), 0);
    EXPECT_EQ(device.readFpga(&value, 1, 0x1FFFFFF, 0), 0);
    EXPECT_EQ(value, 5u);
}

TEST_F(RegisterAccess, ClosedConnectionGives5AndSendsNothing)
{
    device.close();
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0, 0), 5);
    EXPECT_EQ(device.writeFpga(&value, 1, 0, 0), 5);
    EXPECT_TRUE(card().transfers().empty());
}

// On the card's bus model a register's command and its reply, and the
// registers of a run, are in flight together: the first transfer pays the
// round trip (125 us), the others follow at the bus bandwidth (40 MB/s: a
// read command 0.2 us, a write command 0.3 us, a reply 0.1 us; whole
// microseconds are charged). The card still sees each command, and each
// reply taken, in the order of one register at a time.
TEST_F(RegisterAccess, ARunIsOneRoundTripOnTheBus)
{
    struct Case {
        const char* name;
        bool write;
        uint32_t count;
        uint64_t busUs;
    };
    const Case cases[] = {
        {"one read", false, 1, 125},
        {"four reads", false, 4, 125 + 1},     // 0.1 + 3 x 0.3 us
        {"forty reads", false, 40, 125 + 11},  // 0.1 + 39 x 0.3 us
        {"one write", true, 1, 125},
        {"four writes", true, 4, 125},         // 3 x 0.3 us
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> values(c.count, 0x5A5A0000);
        card().clearTransfers();
        const uint64_t start = clock_.nowUs();
        if (c.write) EXPECT_EQ(device.writeFpga(values.data(), c.count, 0x100, 0), 0);
        else EXPECT_EQ(device.readFpga(values.data(), c.count, 0x100, 0), 0);
        EXPECT_EQ(clock_.nowUs() - start, c.busUs);
        const auto seen = card().transfers();
        ASSERT_EQ(seen.size(), c.write ? c.count : 2 * c.count);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].endpoint, (c.write || i % 2 == 0) ? 0x04 : 0x82) << i;
            if (seen[i].endpoint == 0x04) {
                EXPECT_EQ(seen[i].data[3], (0x100 + i / (c.write ? 1 : 2)) & 0xFF) << i;
            }
        }
    }
}

// However the card's FIFO puts replies queued together into packets, a run
// reads each register right, each of its reads asking a whole packet of
// 0x82; a single register's read asks its 4 bytes.
TEST_F(RegisterAccess, RunRepliesAreReadAPacketAtATimeWhetherOrNotTheCardPacksThem)
{
    constexpr uint32_t kCount = 16;
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "replies packed together" : "a packet per reply");
        card().settings().packReplies = packed;
        for (uint32_t i = 0; i < kCount; ++i) card().setFpgaRegister(0x60 + i, 0xA0000000u + i);
        card().clearTransfers();
        uint32_t back[kCount] = {};
        EXPECT_EQ(device.readFpga(back, kCount, 0x60, 0), 0);
        for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(back[i], 0xA0000000u + i) << i;
        const auto replies = transfersOn(0x82);
        EXPECT_FALSE(replies.empty());
        for (const auto& t : replies) EXPECT_EQ(t.requested, 512u);

        card().clearTransfers();
        uint32_t one = 0;
        EXPECT_EQ(device.readFpga(&one, 1, 0x61, 0), 0);
        EXPECT_EQ(one, 0xA0000001u);
        const auto single = transfersOn(0x82);
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(single[0].requested, 4u);
    }
}

TEST_F(RegisterAccess, ShortReplyGives6WithTheEarlierWordsKept)
{
    card().setFpgaRegister(0x30, 0xAAAA0001);
    card().setFpgaRegister(0x31, 0xAAAA0002);
    card().setFpgaRegister(0x32, 0xAAAA0003);
    card().injectFault({0x82, 2, cardsim::FaultKind::Short, 1});
    uint32_t values[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(device.readFpga(values, 3, 0x30, 0), 6);
    EXPECT_EQ(values[0], 0xAAAA0001u);
    // The words from the failing one on are left as the caller had them,
    // whatever arrived for them.
    EXPECT_EQ(values[1], 0x22u);
    EXPECT_EQ(values[2], 0x33u);
    // The third word is not attempted; a backend that had its command in
    // flight already (WinUSB) may have got it to the card all the same.
    if (reachedThroughWinUsb()) EXPECT_LE(transfersOn(0x04).size(), 3u);
    else EXPECT_EQ(transfersOn(0x04).size(), 2u);
}

TEST_F(RegisterAccess, FailedCommandGives6AndStopsTheRun)
{
    card().injectFault({0x04, 2, cardsim::FaultKind::Fail});
    const uint32_t values[3] = {7, 8, 9};
    EXPECT_EQ(device.writeFpga(values, 3, 0x50, 0), 6);
    // As above: the third command goes only where it was in flight already.
    if (reachedThroughWinUsb()) EXPECT_LE(transfersOn(0x04).size(), 3u);
    else EXPECT_EQ(transfersOn(0x04).size(), 2u);
    EXPECT_EQ(card().fpgaRegister(0x50), 7u);
}

// A reply that the card sends after its read gave up belongs to that read,
// however late it comes: a later read waits for it, or fails while it is
// still owed (sending nothing), and never takes it for its own.
TEST_F(RegisterAccess, LateRepliesOfAFailedRunAreNeverTakenForALaterRead)
{
    constexpr uint32_t kReplyTimeOutMs = 100;
    struct Case {
        const char* name;
        uint32_t lateMs;
        bool nextReadWaits;  // else it fails, and some later one gets its value
    };
    const Case cases[] = {
        {"released while the next read drains", 180, true},
        {"released after the next read gave up", 450, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(device.open(0));
        device.endpointList[1]->timeOut = kReplyTimeOutMs;
        for (uint32_t i = 0; i < 4; ++i) card().setFpgaRegister(0x10 + i, 0x1010 + i);
        card().setFpgaRegister(0x44, 0x4444);
        // The card takes the second command at once but answers it (and all
        // behind it) only lateMs later: the run gives up on that reply.
        card().injectFault({0x04, 2, cardsim::FaultKind::LateReply, 0, c.lateMs});
        uint32_t values[4] = {};
        EXPECT_EQ(device.readFpga(values, 4, 0x10, 0), 6);
        EXPECT_EQ(values[0], 0x1010u);

        card().clearTransfers();
        uint32_t value = 0;
        int32_t result = device.readFpga(&value, 1, 0x44, 0);
        EXPECT_EQ(result, c.nextReadWaits ? 0 : 6);
        for (int tries = 0; result != 0 && tries < 10; ++tries) {
            // A read that fails for an owed reply sends no command.
            EXPECT_TRUE(transfersOn(0x04).empty());
            result = device.readFpga(&value, 1, 0x44, 0);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(value, 0x4444u);
        EXPECT_EQ(transfersOn(0x04).size(), 1u);
        device.close();
    }
}

TEST_F(RegisterAccess, SlowTransferWritesOneLineAndTheOperationGoesOn)
{
    clock_.setNowUs(5000000);
    card().injectFault({0x04, 1, cardsim::FaultKind::Delay, 0, 25});
    const uint32_t value = 1;
    EXPECT_EQ(device.writeFpga(&value, 1, 0, 0), 0);
    EXPECT_EQ(libraryLogText(), "writeFPGA:XferData,EP4OUT ***ERROR***, current time = 5000ms  time taken = 25 ms\n");
}

TEST_F(RegisterAccess, SlowReadLinesNameTheirEndpoint)
{
    clock_.setNowUs(7000000);
    card().injectFault({0x04, 1, cardsim::FaultKind::Delay, 0, 21});
    card().injectFault({0x82, 1, cardsim::FaultKind::Delay, 0, 30});
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0, 0), 0);
    // the reply starts after the 21 ms command
    EXPECT_EQ(libraryLogText(),
              "readFPGA:XferData,EP4OUT ***ERROR***, current time = 7000ms  time taken = 21 ms\n"
              "readFPGA:XferData,EP2IN ***ERROR***, current time = 7021ms  time taken = 30 ms\n");
}

TEST_F(RegisterAccess, TwentyMillisecondsIsNotSlow)
{
    clock_.setNowUs(9000000);
    card().injectFault({0x04, 1, cardsim::FaultKind::Delay, 0, 19});
    const uint32_t value = 1;
    EXPECT_EQ(device.writeFpga(&value, 1, 0, 0), 0);
    EXPECT_EQ(libraryLogText(), "");
}

TEST_F(RegisterAccess, TickWrapStillMeasuresTheTransfer)
{
    clock_.setNowUs((0x100000000ull - 10) * 1000);  // tick 0xFFFFFFF6
    card().injectFault({0x04, 1, cardsim::FaultKind::Delay, 0, 30});
    const uint32_t value = 1;
    EXPECT_EQ(device.writeFpga(&value, 1, 0, 0), 0);
    EXPECT_EQ(libraryLogText(), "writeFPGA:XferData,EP4OUT ***ERROR***, current time = -10ms  time taken = 30 ms\n");
}

TEST_F(RegisterAccess, WrongCommandEndpointGives7BeforeAnythingIsSent)
{
    card().setEndpointLayout({{0x82, 2, 512, 0}, {0x06, 2, 512, 0}, {0x81, 3, 64, 1}, {0x08, 2, 512, 0}});
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    uint32_t value = 0;
    EXPECT_EQ(device.writeFpga(&value, 1, 0, 0), 7);
    EXPECT_EQ(device.readFpga(&value, 1, 0, 0), 7);
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(RegisterAccess, WrongReplyEndpointGives7AfterTheCommandWentOut)
{
    card().setEndpointLayout({{0x86, 2, 512, 0}, {0x04, 2, 512, 0}, {0x81, 3, 64, 1}, {0x08, 2, 512, 0}});
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0, 0), 7);
    EXPECT_EQ(transfersOn(0x04).size(), 1u);
    EXPECT_TRUE(transfersOn(0x86).empty());
}

TEST_F(RegisterAccess, MissingEndpointsGive7)
{
    card().setEndpointLayout({{0x82, 2, 512, 0}});
    ASSERT_TRUE(device.open(0));
    uint32_t value = 0;
    EXPECT_EQ(device.writeFpga(&value, 1, 0, 0), 7);
}

}  // namespace
