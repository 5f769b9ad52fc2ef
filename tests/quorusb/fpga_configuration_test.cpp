#include "kit/out_stream.h"
#include "last_error.h"
#include "sim_card_test.h"

#include <algorithm>

using quortest::Bytes;

namespace {

constexpr uint32_t kGen3StreamBytes = 21465258;

class FpgaConfiguration : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
    }
    void TearDown() override
    {
        quor::kit::setOutTransfersInFlight(0);
        SimCardTest::TearDown();
    }
    // The I2C writes of the run, as (device, bytes), in the order sent.
    std::vector<std::pair<uint16_t, Bytes>> i2cWritesSent()
    {
        std::vector<std::pair<uint16_t, Bytes>> out;
        for (const auto& t : transfersOn(0x00))
            if (t.setup.bRequest == 0xAD) out.emplace_back(t.setup.wValue, t.data);
        return out;
    }
    std::vector<std::pair<uint32_t, uint32_t>> registerWritesSent()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& t : transfersOn(0x04)) {
            if (t.data.size() != 12 || !(t.data[0] & 0x80)) continue;
            out.emplace_back((uint32_t(t.data[0] & 0x01) << 24) | (t.data[1] << 16) | (t.data[2] << 8) | t.data[3],
                             (uint32_t(t.data[8]) << 24) | (t.data[9] << 16) | (t.data[10] << 8) | t.data[11]);
        }
        return out;
    }
    CQuorUSBDevice device;
};

std::vector<uint8_t> gen3Stream()
{
    std::vector<uint8_t> stream(kGen3StreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    return stream;
}

TEST_F(FpgaConfiguration, Gen3StreamGoesIn41925ChunksAndConfigures)
{
    const auto stream = gen3Stream();
    const uint64_t sleptBefore = clock_.sleptMs();
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 0);
    EXPECT_TRUE(card().fpgaConfigured());

    auto chunks = transfersOn(0x08);
    ASSERT_EQ(chunks.size(), 41925u);
    for (const auto& c : chunks) ASSERT_EQ(c.requested, 512u);
    // the last chunk carries the final 170 bytes of the stream first
    const auto& last = chunks.back().data;
    ASSERT_EQ(last.size(), 512u);
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + 170, stream.end() - 170));
    EXPECT_EQ(chunks[1].data, Bytes(stream.begin() + 512, stream.begin() + 1024));
    // the settle pause and the 1 ms inside the transceiver reset
    EXPECT_EQ(clock_.sleptMs() - sleptBefore, 1001u);
    EXPECT_EQ(quor::lastError(), 0);
}

TEST_F(FpgaConfiguration, SizeZeroStillPausesAndPolls)
{
    card().setFpgaConfigured(true);  // holds a design from an earlier load
    const uint64_t sleptBefore = clock_.sleptMs();
    EXPECT_EQ(device.progFpga(nullptr, 0), 0);
    EXPECT_TRUE(transfersOn(0x08).empty());
    EXPECT_EQ(clock_.sleptMs() - sleptBefore, 1001u);
    EXPECT_EQ(i2cWritesSent().size(), 21u);  // the whole post-configuration sequence ran

    card().setFpgaConfigured(false);
    card().clearTransfers();
    EXPECT_EQ(device.progFpga(nullptr, 0), 6);
    EXPECT_EQ(transfersOn(0x80).size(), 5u);
}

TEST_F(FpgaConfiguration, DonePinSeenAtTheFifthPollIsEnough)
{
    card().settings().donePinRisesAtPoll = 5;
    const auto stream = gen3Stream();
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 0);
    auto polls = transfersOn(0x80);
    ASSERT_GE(polls.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(polls[i].setup.bRequest, 0xB8);
    EXPECT_EQ(i2cWritesSent().size(), 21u);
}

TEST_F(FpgaConfiguration, DonePinNeverHighGives6AfterFiveBackToBackPolls)
{
    card().settings().donePinNever = true;
    const auto stream = gen3Stream();
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 6);
    auto all = card().transfers();
    auto polls = transfersOn(0x80);
    ASSERT_EQ(polls.size(), 5u);
    // nothing after the polls, and no pause between them: each is one bus
    // transfer after the one before
    EXPECT_EQ(all.back().setup.bRequest, 0xB8);
    for (size_t i = 1; i < polls.size(); ++i)
        EXPECT_EQ(polls[i].timeUs - polls[i - 1].timeUs, clock_.busTransferCostUs());
    EXPECT_EQ(quor::lastError(), 0);  // the polls worked, the pin was low
    EXPECT_TRUE(i2cWritesSent().empty());
}

TEST_F(FpgaConfiguration, ShortStreamLeavesTheFpgaUnconfigured)
{
    // one chunk fewer: the fill of the last chunk no longer reaches the size
    const auto stream = gen3Stream();
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes - 512), 6);
    EXPECT_FALSE(card().fpgaConfigured());
    EXPECT_EQ(transfersOn(0x08).size(), 41924u);
}

TEST_F(FpgaConfiguration, FailedChunkMidStreamDoesNotStopTheStream)
{
    card().injectFault({0x08, 20000, cardsim::FaultKind::Fail});
    card().injectFault({0x08, 20001, cardsim::FaultKind::Short, 12});
    const auto stream = gen3Stream();
    // the card lost 512 + 12 bytes, so it never saw the whole stream
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 6);
    auto chunks = transfersOn(0x08);
    ASSERT_EQ(chunks.size(), 41925u);
    for (const auto& c : chunks) ASSERT_EQ(c.requested, 512u);
}

TEST_F(FpgaConfiguration, CheckedBeforeAnythingIsSent)
{
    const uint8_t byte = 0;
    device.close();
    EXPECT_EQ(device.progOneFpga(&byte, 1), 5);
    card().setEndpointLayout({{0x82, 2, 512, 0}, {0x04, 2, 512, 0}, {0x81, 3, 64, 1}, {0x02, 2, 512, 0}});
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    const uint64_t sleptBefore = clock_.sleptMs();
    EXPECT_EQ(device.progOneFpga(&byte, 1), 7);
    EXPECT_TRUE(card().transfers().empty());
    EXPECT_EQ(clock_.sleptMs(), sleptBefore);
}

TEST_F(FpgaConfiguration, ExerciserDesignGetsItsTransceiverResetAndTheI2cSetUp)
{
    card().settings().fpgaVersion = 0x03071005;  // bits 15..12 = 1: exerciser
    card().setFpgaConfigured(true);
    EXPECT_EQ(device.progFpga(nullptr, 0), 0);

    const std::vector<std::pair<uint32_t, uint32_t>> resets = {{0x06, 0}, {0x06, 1}, {0x1B, 0}, {0x1B, 1},
                                                               {0x06, 0}, {0x06, 2}};
    EXPECT_EQ(registerWritesSent(), resets);
    // three version reads (4, 0, 0), equal: no dummy read
    auto reads = transfersOn(0x04);
    EXPECT_EQ(transfersOn(0x82).size(), 3u);
    EXPECT_EQ(reads[0].data, (Bytes{0, 0, 0, 4, 0, 0, 0, 1}));
    EXPECT_EQ(reads[1].data, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(reads[2].data, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

    const std::vector<std::pair<uint16_t, Bytes>> i2c = {
        {0x12, {0x44, 0x01, 0x00}}, {0x12, {0x44, 0x01, 0x00}}, {0x14, {0x44, 0x01, 0x00}}, {0x16, {0x44, 0x01, 0x00}},
        {0x18, {0x44, 0x01, 0x00}}, {0x12, {0x4A, 0x01, 0x00}}, {0x14, {0x4A, 0x01, 0x00}}, {0x16, {0x4A, 0x01, 0x00}},
        {0x18, {0x4A, 0x01, 0x00}}, {0x12, {0x50, 0x01, 0x00}}, {0x14, {0x50, 0x01, 0x00}}, {0x16, {0x50, 0x01, 0x00}},
        {0x18, {0x50, 0x01, 0x00}}, {0x12, {0x56, 0x01, 0x00}}, {0x14, {0x56, 0x01, 0x00}}, {0x16, {0x56, 0x01, 0x00}},
        {0x18, {0x56, 0x01, 0x00}}, {0x12, {0x58, 0x10, 0x18}}, {0x14, {0x58, 0x10, 0x18}}, {0x16, {0x58, 0x10, 0x18}},
        {0x18, {0x58, 0x10, 0x18}},
    };
    EXPECT_EQ(i2cWritesSent(), i2c);
    EXPECT_EQ(card().i2cWrites(0x12).size(), 6u);
}

TEST_F(FpgaConfiguration, PrbsDesignGetsItsOwnColumn)
{
    card().settings().fpgaVersion = 0x03070F05 & ~0xF000u;
    card().setFpgaConfigured(true);
    EXPECT_EQ(device.progFpga(nullptr, 0), 0);
    const std::vector<std::pair<uint32_t, uint32_t>> resets = {{0x76, 0}, {0x76, 1}, {0x7D, 0}, {0x7D, 1},
                                                               {0x02, 0}, {0x02, 1}};
    EXPECT_EQ(registerWritesSent(), resets);
}

TEST_F(FpgaConfiguration, VersionReadsThatDifferCostOneDummyRead)
{
    card().setFpgaConfigured(true);
    // the third version read fails, so B stays 0 while A holds the version
    card().injectFault({0x82, 3, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.progFpga(nullptr, 0), 0);
    auto replies = transfersOn(0x82);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3].requested, 4u);
    // B = 0 selects the PRBS column
    EXPECT_EQ(registerWritesSent().front(), (std::pair<uint32_t, uint32_t>{0x76, 0}));
}

TEST_F(FpgaConfiguration, LastErrorHoldsTheLastI2cWrite)
{
    card().setFpgaConfigured(true);
    // fail the 20th of the 21 I2C writes: the run goes on and the last write
    // (which works) sets lastError
    card().injectFault({0x00, 20, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.progFpga(nullptr, 0), 0);
    EXPECT_EQ(i2cWritesSent().size(), 21u);
    EXPECT_EQ(quor::lastError(), 0);

    card().clearTransfers();
    card().injectFault({0x00, 21, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.progFpga(nullptr, 0), 0);
    EXPECT_EQ(quor::lastError(), 6);
}

// However many chunks are in flight, the card gets the stream itself: every
// byte once, in order, in 512-byte transfers.
TEST_F(FpgaConfiguration, CardReceivesTheStreamInOrderWhateverIsInFlight)
{
    const auto stream = gen3Stream();
    for (unsigned inFlight : {1u, 2u, 0u /* the kit's own number */}) {
        SCOPED_TRACE(inFlight);
        quor::kit::setOutTransfersInFlight(inFlight);
        card().clearTransfers();
        EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 0);
        const auto chunks = transfersOn(0x08);
        ASSERT_EQ(chunks.size(), 41925u);
        Bytes received;
        received.reserve(chunks.size() * 512);
        for (const auto& c : chunks) {
            ASSERT_EQ(c.requested, 512u);
            ASSERT_EQ(c.data.size(), 512u);
            received.insert(received.end(), c.data.begin(), c.data.end());
        }
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), received.begin()));
        // the fill behind the stream's end is the implementer's own
        EXPECT_EQ(received.size() - stream.size(), 512u - 170u);
    }
}

// On the card's bus model, one chunk at a time waits a round trip for each;
// queued, only the first does, and the others follow at the bus bandwidth.
TEST_F(FpgaConfiguration, QueuedChunksCostOnlyTheirShareOfTheBus)
{
    struct Case {
        const char* name;
        unsigned inFlight;
        uint32_t bytesPerSecond;
        uint64_t streamUs;  // from the end of the settle pause to the end of the last chunk
    };
    const Case cases[] = {
        {"one at a time", 1, 40000000, 41925ull * 125},
        {"queued at 40 MB/s", 0, 40000000, 125 + 536627},   // 41,924 x 12.8 us
        {"queued at 20 MB/s", 0, 20000000, 125 + 1073254},  // 41,924 x 25.6 us
        {"queued, bandwidth not modelled", 0, 0, 125},
    };
    const auto stream = gen3Stream();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quor::kit::setOutTransfersInFlight(c.inFlight);
        card().settings().bulkBytesPerSecond = c.bytesPerSecond;
        card().clearTransfers();
        const uint64_t start = clock_.nowUs();
        EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 0);
        const auto chunks = transfersOn(0x08);
        ASSERT_EQ(chunks.size(), 41925u);
        EXPECT_EQ(chunks.front().timeUs - start, 1000000u + 125u);
        EXPECT_EQ(chunks.back().timeUs - start, 1000000u + c.streamUs);
        // the done-pin polls after the stream keep their round trip each
        const auto polls = transfersOn(0x80);
        ASSERT_FALSE(polls.empty());
        EXPECT_EQ(polls.front().timeUs - chunks.back().timeUs, clock_.busTransferCostUs());
    }
}

TEST_F(FpgaConfiguration, FailedChunkMidStreamLeavesTheDonePinToDecide)
{
    // this card configures from fewer bytes than the stream holds, so one
    // lost chunk does not keep it from configuring
    card().settings().fpgaStreamBytes = kGen3StreamBytes - 1024;
    card().injectFault({0x08, 20000, cardsim::FaultKind::Fail});
    const auto stream = gen3Stream();
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 0);
    const auto chunks = transfersOn(0x08);
    ASSERT_EQ(chunks.size(), 41925u);
    EXPECT_EQ(chunks[19999].status, quor::kit::TransferStatus::Failed);
    EXPECT_TRUE(chunks[19999].data.empty());
    // the chunks after it are the stream's, each whole
    EXPECT_EQ(chunks[20000].data, Bytes(stream.begin() + 20000 * 512, stream.begin() + 20001 * 512));
    EXPECT_EQ(chunks[41923].data, Bytes(stream.begin() + 41923 * 512, stream.begin() + 41924 * 512));
    EXPECT_EQ(i2cWritesSent().size(), 21u);
}

TEST_F(FpgaConfiguration, UnplugMidStreamEndsTheRunWithCode6)
{
    card().injectFault({0x08, 1000, cardsim::FaultKind::Unplug});
    const auto stream = gen3Stream();
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 6);
    const auto chunks = transfersOn(0x08);
    // the stream stops once it learns the card is gone: at most the chunks
    // already in flight followed the 1000th
    ASSERT_GE(chunks.size(), 1000u);
    EXPECT_LT(chunks.size(), 1000u + quor::kit::kOutTransfersInFlight);
    for (size_t i = 999; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].status, quor::kit::TransferStatus::NoDevice);
    EXPECT_EQ(quor::lastError(), 6);  // the done-pin polls failed
    EXPECT_EQ(card().pendingTransfers(0x08), 0u);
    device.close();
    EXPECT_EQ(card().openConnections(), 0u);
}

}  // namespace
