// What a command-line tool needs from the library before and around the card
// operations: the list of attached cards, why an open failed, and the progress
// of a long configuration stream.
#include "sim_card_test.h"

#include <vector>

namespace {

class CardListing : public quortest::SimCardTest {};

// listCards is called with no CQuorUSBDevice in existence, so the serial number and product text
// must be obtainable without opening a device object.
TEST_F(CardListing, ListsTheSimulatedCardWithoutOpeningIt)
{
    card().settings().serialNumber = "KELSIM-LISTED-01";
    const auto cards = quor::kit::listCards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].index, 0u);
    EXPECT_EQ(cards[0].bus, 1);
    EXPECT_EQ(cards[0].address, 2);
    EXPECT_EQ(cards[0].vendorId, 0x1209);
    EXPECT_EQ(cards[0].productId, 0x0001);
    EXPECT_EQ(cards[0].serialNumber, "KELSIM-LISTED-01");
    EXPECT_EQ(cards[0].product, "KEL card");
    EXPECT_EQ(cards[0].devicePath, "sim:0");
    // Nothing went to the card.
    EXPECT_TRUE(card().transfers().empty());
}

// Two separate reasons give an empty list: the card is attached but listed under another interface
// GUID, or no card is present at all.
TEST_F(CardListing, NoCardGivesAnEmptyListAndNoneUnderTheFallbackGuid)
{
    EXPECT_TRUE(quor::kit::listCards(quor::kit::kFallbackInterfaceGuid).empty());
    card().setPresent(false);
    EXPECT_TRUE(quor::kit::listCards().empty());
}

TEST_F(CardListing, OpenFailureSaysWhy)
{
    CQuorUSBDevice device;
    // The reason follows the latest attempt: None before any open, NoCard for index 1 because only
    // card 0 exists, and None again once an open succeeds.
    EXPECT_EQ(device.lastOpenError(), QuorOpenError::None);
    EXPECT_FALSE(device.open(1));
    EXPECT_EQ(device.lastOpenError(), QuorOpenError::NoCard);
    EXPECT_TRUE(device.open(0));
    EXPECT_EQ(device.lastOpenError(), QuorOpenError::None);
    device.close();
    card().setPresent(false);
    // createHandle is a second way in and must leave its reason in lastOpenError just as open
    // does.
    EXPECT_FALSE(device.createHandle(0));
    EXPECT_EQ(device.lastOpenError(), QuorOpenError::NoCard);
    EXPECT_STREQ(quorOpenErrorName(QuorOpenError::NoPermission), "no permission");
    EXPECT_STREQ(quorOpenErrorName(QuorOpenError::Busy), "busy");
}

class StreamProgress : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        // The simulated card must know the stream length before a stream is sent. Clearing the
        // record after open leaves only the stream's own transfers to count.
        card().settings().fpgaStreamBytes = kStreamBytes;
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
    }
    static constexpr uint32_t kStreamBytes = 10 * 512 + 100;  // 11 chunks, the last one short
    struct Seen {
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        // SIZE_MAX is never reached by the call count, so by default record lets the stream run to
        // its end.
        size_t stopAfter = SIZE_MAX;
    };
    // Returning true continues the stream and false stops it. With stopAfter 2 the first call
    // gives 1 < 2, true, and the second gives 2 < 2, false. The context pointer must be a Seen
    // that outlives the stream.
    static bool record(void* context, uint64_t done, uint64_t total)
    {
        auto* seen = static_cast<Seen*>(context);
        seen->calls.emplace_back(done, total);
        return seen->calls.size() < seen->stopAfter;
    }
    CQuorUSBDevice device;
    std::vector<uint8_t> stream = std::vector<uint8_t>(kStreamBytes, 0x5A);
};

TEST_F(StreamProgress, ReportedEveryNChunksAndAtTheEnd)
{
    struct Case {
        uint32_t every;
        std::vector<uint64_t> done;
    };
    // Reporting every 4 chunks gives 4 * 512 = 2048, then 4096, then the end at 5220 bytes. An
    // interval of 0 acts as 1, and one longer than the 11 chunks leaves only the final report.
    const Case cases[] = {
        {4, {2048, 4096, kStreamBytes}},
        {0, {512, 1024, 1536, 2048, 2560, 3072, 3584, 4096, 4608, 5120, kStreamBytes}},
        {100, {kStreamBytes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.every);
        Seen seen;
        device.setProgressCallback(&record, &seen, c.every);
        EXPECT_EQ(device.progOneFpga(stream.data(), kStreamBytes), 0);
        std::vector<uint64_t> done;
        for (const auto& call : seen.calls) {
            done.push_back(call.first);
            EXPECT_EQ(call.second, kStreamBytes);
        }
        EXPECT_EQ(done, c.done);
    }
}

TEST_F(StreamProgress, StoppingEndsTheStreamAndTheDonePinDecides)
{
    Seen seen;
    // The second report comes after 2 * 3 = 6 chunks, and its false result keeps the other five
    // from being sent.
    seen.stopAfter = 2;
    device.setProgressCallback(&record, &seen, 3);
    EXPECT_EQ(device.progOneFpga(stream.data(), kStreamBytes), QUOR_ERR_TRANSFER);
    EXPECT_EQ(transfersOn(0x08).size(), 6u);
    EXPECT_FALSE(card().fpgaConfigured());

    // Switched off, the whole stream goes again.
    device.setProgressCallback(nullptr, nullptr, 1);
    card().clearTransfers();
    EXPECT_EQ(device.progOneFpga(stream.data(), kStreamBytes), 0);
    EXPECT_EQ(transfersOn(0x08).size(), 11u);
    // Still the two calls from the stopped run: the callback that was switched off has not been
    // called again.
    EXPECT_EQ(seen.calls.size(), 2u);
}

}  // namespace
