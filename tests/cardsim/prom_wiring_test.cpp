// The card's configuration PROMs (0xB5, 0xB6 and the stream on 0x08) and the
// CPLD and status wiring of a host-controlled FPGA configuration, driven
// through the backend interface with requests written out by hand.
#include "card_fixture.h"

#include <utility>

namespace {

using namespace cardsim_test;

constexpr uint32_t kPromBytes = 0x400000;

// Requests written out by hand, each expected to go through.
class PromWiring : public CardSim {
protected:
    void SetUp() override
    {
        CardSim::SetUp();
        // Whole PROM images go through here: no need to keep each transfer.
        card_.setRecording(false);
    }
    void out(uint8_t request, uint16_t value, Bytes data)
    {
        ASSERT_EQ(vendorOut(request, value, 0, std::move(data)), TransferStatus::Completed);
    }
    uint8_t in1(uint8_t request, uint16_t value = 0)
    {
        Bytes got;
        EXPECT_EQ(vendorIn(request, value, 0, 1, got), TransferStatus::Completed);
        return got.size() == 1 ? got[0] : 0xEE;
    }
    void chunk(const Bytes& bytes) { ASSERT_EQ(CardSim::out(kConfig, bytes), TransferStatus::Completed); }
    uint8_t status()
    {
        out(0xAD, 0x27, {0x01});
        return in1(0xAD, 0x27);
    }
};

TEST_F(PromWiring, EraseStatusReadsBusyUntilTheNthRead)
{
    struct Case {
        unsigned polls;
        uint8_t final;
        Bytes reads;
    } cases[] = {
        {3, 0, {1, 1, 0, 0}},
        {1, 0, {0, 0}},
        {0, 0, {0}},  // 0 counts as 1
        {2, 7, {1, 7, 7}},
        {2, 1, {1, 1, 1, 1}},
    };
    EXPECT_EQ(in1(0xB5), 0) << "no erase yet";
    for (const auto& c : cases) {
        card_.settings().promErasePolls = c.polls;
        card_.settings().promEraseStatus = c.final;
        out(0xB5, 0, {4});
        Bytes got;
        for (size_t i = 0; i < c.reads.size(); ++i) got.push_back(in1(0xB5));
        EXPECT_EQ(got, c.reads) << c.polls << "/" << int(c.final);
        EXPECT_EQ(card_.prom(4).erased, c.final == 0);
    }
    EXPECT_EQ(card_.prom(4).erases, 5u);
}

TEST_F(PromWiring, StreamAfterAnEraseFillsThePromUntilTheEnd)
{
    card_.settings().promErasePolls = 1;
    out(0xB5, 0, {9});
    chunk(Bytes(512, 0x11));  // before the erase reported done: refused
    EXPECT_EQ(in1(0xB5), 0);
    chunk(Bytes(512, 0x22));
    chunk(Bytes(100, 0x33));
    EXPECT_FALSE(card_.fpgaConfigured());
    EXPECT_EQ(card_.streamsStarted(), 0u) << "the FPGA saw none of it";
    out(0xB6, 0, {0});

    // kept across close and open
    conn_.reset();
    conn_ = open();
    auto prom = card_.prom(9);
    EXPECT_TRUE(prom.ended);
    EXPECT_EQ(prom.refusedBytes, 512u);
    Bytes expected(512, 0x22);
    expected.insert(expected.end(), 100, 0x33);
    EXPECT_EQ(prom.data, expected);

    // after 0xB6 the stream is the FPGA's again
    chunk(Bytes(512, 0x44));
    EXPECT_EQ(card_.streamsStarted(), 1u);
    EXPECT_EQ(card_.prom(9).data.size(), 612u);

    // a new erase empties it
    out(0xB5, 0, {9});
    EXPECT_TRUE(card_.prom(9).data.empty());
    EXPECT_FALSE(card_.prom(9).ended);
}

TEST_F(PromWiring, APromTakesAtMost4MiB)
{
    card_.settings().promErasePolls = 1;
    card_.setRecording(false);
    out(0xB5, 0, {3});
    EXPECT_EQ(in1(0xB5), 0);
    const Bytes block(512, 0xA5);
    for (uint32_t i = 0; i < kPromBytes / 512 + 2; ++i) chunk(block);
    const auto prom = card_.prom(3);
    EXPECT_EQ(prom.data.size(), kPromBytes);
    EXPECT_EQ(prom.refusedBytes, 1024u);
}

TEST_F(PromWiring, SettingsFromTheEnvironment)
{
    setenv("QUORUSB_SIM_PROM_ERASE_POLLS", "5", 1);
    setenv("QUORUSB_SIM_PROM_ERASE_STATUS", "3", 1);
    setenv("QUORUSB_SIM_STATUS_GLITCH_READ", "2", 1);
    card_.powerCycle();
    EXPECT_EQ(card_.settings().promErasePolls, 5u);
    EXPECT_EQ(card_.settings().promEraseStatus, 3);
    EXPECT_EQ(card_.settings().statusGlitchAtRead, 2u);
    setenv("QUORUSB_SIM_PROM_ERASE_STATUS", "256", 1);  // does not fit a byte: default
    card_.powerCycle();
    EXPECT_EQ(card_.settings().promEraseStatus, 0);
    unsetenv("QUORUSB_SIM_PROM_ERASE_POLLS");
    unsetenv("QUORUSB_SIM_PROM_ERASE_STATUS");
    unsetenv("QUORUSB_SIM_STATUS_GLITCH_READ");
    card_.powerCycle();
    EXPECT_EQ(card_.settings().promErasePolls, 3u);
    EXPECT_EQ(card_.settings().statusGlitchAtRead, 0u);
}

TEST_F(PromWiring, StatusBitsFollowTheConfigurationSequence)
{
    card_.settings().statusByteA = 0xCD;  // revision bits 11; its bits 3, 2, 0 are the wiring's
    card_.setFpgaConfigured(true);
    EXPECT_EQ(status(), 0xC1) << "at rest: configured, bit 2 low, no error";

    out(0xB7, 0x0000, {0});  // register 0, bit 6 clear: configuration mode
    EXPECT_FALSE(card_.fpgaConfigured());
    EXPECT_FALSE(donePin());
    // reads 1..6 of the sequence: bit 2 high at 2, low at 3, high from 4 on
    const Bytes expected = {0xC0, 0xC4, 0xC0, 0xC4, 0xC4};
    Bytes got;
    for (size_t i = 0; i < expected.size(); ++i) got.push_back(status());
    EXPECT_EQ(got, expected);
    // byte B is not counted and keeps the settings' value
    card_.settings().statusByteB = 0x80;
    out(0xAD, 0x27, {0x00});
    EXPECT_EQ(in1(0xAD, 0x27), 0x80);
}

TEST_F(PromWiring, CpldWritesRestartOrEndTheSequence)
{
    // power-up 0x40; 0x00 starts the sequence, 0x20 (bit 5 newly set) ends it
    card_.setFpgaConfigured(true);
    out(0xB7, 0x0000, {0});
    EXPECT_FALSE(card_.fpgaConfigured());
    card_.setFpgaConfigured(true);
    out(0xB7, 0x0020, {0});
    EXPECT_TRUE(card_.fpgaConfigured()) << "the final write leaves the FPGA alone";
    EXPECT_EQ(card_.cpldRegister(0), 0x20);

    // a second load writes 0x20 again: a restart, which drops bit 5
    out(0xB7, 0x0020, {0});
    EXPECT_FALSE(card_.fpgaConfigured());
    EXPECT_EQ(card_.cpldRegister(0), 0x00);
    card_.setFpgaConfigured(true);
    out(0xB7, 0x0020, {0});
    EXPECT_TRUE(card_.fpgaConfigured());

    // bit 6 set: no restart; other registers never restart
    out(0xB7, 0x0060, {0});
    out(0xB7, 0x0100, {0});
    EXPECT_TRUE(card_.fpgaConfigured());
}

TEST_F(PromWiring, GlitchInvertsTheWiredBitsOfOneRead)
{
    card_.settings().statusGlitchAtRead = 1;
    out(0xB7, 0x0000, {0});
    EXPECT_EQ(status(), 0x40 ^ 0x0D);  // error flag set, bit 2 high, configured
    EXPECT_EQ(status(), 0x44);
    out(0xB7, 0x0000, {0});  // a restart counts again from 1
    EXPECT_EQ(status() & 0x08, 0x08);
}

}  // namespace
