/*
 * Drives ctrlReadWrite directly and checks both its return code and what the simulated card
 * recorded. The tests follow a request through its stages: the connection is checked first, then
 * the arguments, then the setup packet and data go out, and last the answer is judged. The codes
 * seen are 5 for a closed connection, 1 for arguments refused before anything is sent, 6 for a
 * transfer that failed or came back short, and 0 for success.
 */
#include "sim_card_test.h"

using quortest::Bytes;
using quortest::TestDevice;

namespace {

class ControlRequest : public quortest::SimCardTest {};

TEST_F(ControlRequest, ClosedConnectionIsCheckedBeforeTheArguments)
{
    TestDevice device;
    // Both faults are present, no connection and a null buffer for 10 bytes; 5 rather than 1 shows
    // which check comes first.
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, 0xB8, 0, 0, 10, nullptr), 5);
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(ControlRequest, NullBufferWithLengthIsRefusedUnsent)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, 0xB8, 0, 0, 10, nullptr), 1);
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(ControlRequest, SetupPacketCarriesTheFields)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    uint8_t text[4] = {'C', 'o', 'n', 'n'};
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_TO_DEVICE, 0xB1, 0x1234, 0xABCD, 4, text), 0);

    auto sent = transfersOn(0x00);
    ASSERT_EQ(sent.size(), 1u);
    // 0x40 is a vendor request to the device with data going out; the same request reading data
    // has bit 7 set as well, giving 0xC0.
    EXPECT_EQ(sent[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(sent[0].setup.bRequest, 0xB1);
    EXPECT_EQ(sent[0].setup.wValue, 0x1234);
    EXPECT_EQ(sent[0].setup.wIndex, 0xABCD);
    EXPECT_EQ(sent[0].setup.wLength, 4);
    EXPECT_EQ(sent[0].data, (Bytes{'C', 'o', 'n', 'n'}));
}

TEST_F(ControlRequest, LengthZeroWithNullBufferHasNoDataStage)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    // Reading zero CPLD registers is a request the card accepts with no data.
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, 0xB7, 0, 0, 0, nullptr), 0);
    auto sent = transfersOn(0x80);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.bmRequestType, 0xC0);
    EXPECT_EQ(sent[0].setup.wLength, 0);
}

TEST_F(ControlRequest, ShortAnswerFailsWithTheReceivedBytesKept)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    // The first read from the card falls 4 bytes short, so 6 of the 10 requested bytes arrive. The
    // 0xEE fill below shows which bytes of the buffer were written.
    card().injectFault({0x80, 1, cardsim::FaultKind::Short, 4});
    uint8_t block[10];
    std::fill(std::begin(block), std::end(block), 0xEE);
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, 0xB8, 0, 0, 10, block), 6);
    auto sent = transfersOn(0x80);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].data.size(), 6u);
    EXPECT_TRUE(std::equal(sent[0].data.begin(), sent[0].data.end(), block));
    EXPECT_EQ(block[6], 0xEE);  // nothing beyond what arrived
}

TEST_F(ControlRequest, FailedOrStalledRequestGives6)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    uint8_t byte = 0;
    // a request code the firmware does not know is stalled
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, 0x55, 0, 0, 1, &byte), 6);
    card().injectFault({0x00, 1, cardsim::FaultKind::Fail});
    uint8_t text[4] = {'S', 't', 'o', 'p'};
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_TO_DEVICE, 0xB1, 0, 0, 4, text), 6);
}

TEST_F(ControlRequest, DataStageLongerThanASetupPacketCanSayIsRefusedUnsent)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    // wLength has 16 bits and ends at 65535. Cut to that width, 65536 would become 0 and ask for
    // no data.
    std::vector<uint8_t> big(65536);
    EXPECT_EQ(device.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, 0xA2, 0, 0, 65536, big.data()), 1);
    EXPECT_TRUE(card().transfers().empty());
}

}  // namespace
