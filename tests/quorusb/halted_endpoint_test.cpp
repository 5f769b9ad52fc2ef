// An endpoint that answered STALL stays halted on the card until the host
// clears it: every path that uses the card's bulk endpoints clears the halt
// before it uses the endpoint again, and the failing call gives what it gave
// before.
#include "sim_card_test.h"

#include <vector>

using cardsim::FaultKind;
using quortest::Bytes;

namespace {

constexpr uint8_t kReplyEndpoint = 0x82, kCommandEndpoint = 0x04, kConfigEndpoint = 0x08;
constexpr uint32_t kGen3StreamBytes = 21465258;

class HaltedEndpoint : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        card().setFpgaConfigured(true);
        ASSERT_TRUE(device.open(0));
    }
    void expectRegistersWork()
    {
        card().setFpgaRegister(0x44, 0x4444);
        uint32_t value = 0;
        EXPECT_EQ(device.readFpga(&value, 1, 0x44, 0), 0);
        EXPECT_EQ(value, 0x4444u);
        std::vector<uint32_t> values(16);
        for (uint32_t i = 0; i < 16; ++i) values[i] = 0x100 + i;
        EXPECT_EQ(device.writeFpga(values.data(), 16, 0x300, 0), 0);
        std::vector<uint32_t> back(16, 0);
        EXPECT_EQ(device.readFpga(back.data(), 16, 0x300, 0), 0);
        EXPECT_EQ(back, values);
    }
    CQuorUSBDevice device;
};

TEST_F(HaltedEndpoint, RegisterAccessAfterAStall)
{
    const struct {
        const char* what;
        uint8_t endpoint;
        unsigned nth;
        uint32_t count;
        bool write;
    } cases[] = {
        {"the reply of one read", kReplyEndpoint, 1, 1, false},
        {"a reply within a run", kReplyEndpoint, 3, 16, false},
        {"the command of one read", kCommandEndpoint, 1, 1, false},
        {"the command of one write", kCommandEndpoint, 1, 1, true},
        {"a command within a run of writes", kCommandEndpoint, 3, 16, true},
        {"a command within a run of reads", kCommandEndpoint, 5, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card().injectFault({c.endpoint, c.nth, FaultKind::Stall});
        std::vector<uint32_t> values(c.count, 7);
        const int32_t rc = c.write ? device.writeFpga(values.data(), c.count, 0x200, 0)
                                   : device.readFpga(values.data(), c.count, 0x200, 0);
        EXPECT_EQ(rc, 6);
        EXPECT_TRUE(card().halted(c.endpoint));
        expectRegistersWork();
        EXPECT_FALSE(card().halted(c.endpoint));
    }
}

// The halt outlives a close of the device object; its next connection to the
// same card still clears it.
TEST_F(HaltedEndpoint, AHaltLeftWhenTheObjectClosedIsClearedAfterItOpensAgain)
{
    card().injectFault({kReplyEndpoint, 1, FaultKind::Stall});
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0x10, 0), 6);
    device.close();
    ASSERT_TRUE(device.open(0));
    EXPECT_TRUE(card().halted(kReplyEndpoint));
    expectRegistersWork();
}

TEST_F(HaltedEndpoint, ConfigurationStreamGoesOnAfterAStallAndTheNextConfigures)
{
    std::vector<uint8_t> stream(kGen3StreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    card().injectFault({kConfigEndpoint, 20000, FaultKind::Stall});
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 6);
    EXPECT_FALSE(card().fpgaConfigured());
    // The stream went on to its end after the halt was cleared.
    const auto chunks = transfersOn(kConfigEndpoint);
    EXPECT_EQ(chunks.back().status, quor::kit::TransferStatus::Completed);
    card().clearTransfers();
    EXPECT_EQ(device.progOneFpga(stream.data(), kGen3StreamBytes), 0);
    EXPECT_TRUE(card().fpgaConfigured());
    EXPECT_FALSE(card().halted(kConfigEndpoint));
}

TEST_F(HaltedEndpoint, PromProgrammingAfterAStall)
{
    const Bytes data(4 * 512, 0x3C);
    card().injectFault({kConfigEndpoint, 2, FaultKind::Stall});
    EXPECT_EQ(device.progProm(data.data(), static_cast<uint32_t>(data.size()), 3), 6);
    EXPECT_EQ(device.progProm(data.data(), static_cast<uint32_t>(data.size()), 3), 0);
    EXPECT_EQ(card().prom(3).data, data);
}

}  // namespace
