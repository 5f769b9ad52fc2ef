/*
 * Drives the flat C exports against the simulated card and compares what they return with the
 * transfers the card recorded. The exports take no handle: they share one library-wide device,
 * which CreateQuorUSBDevice makes, Open connects and Close disconnects. The fixture makes the
 * device but leaves it closed, so a test can check code 5 first and then call Open(0) itself. Most
 * tests clear the card's records after opening, so that indexes and counts cover only the calls
 * under test.
 */
#include "QuorUsbFlat.h"
#include "sim_card_test.h"

#include <cstring>
#include <string>

using quortest::Bytes;

namespace {

// Every test makes the library-wide device afresh; a device made by an
// earlier test is closed by that.
class FlatInterface : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        ASSERT_EQ(CreateQuorUSBDevice(), 1);
    }
    // Close comes before the base teardown, the reverse of SetUp, so a connection that a test left
    // open does not reach the next test.
    void TearDown() override
    {
        Close();
        SimCardTest::TearDown();
    }
};

TEST_F(FlatInterface, WithACardUnderThePrimaryGuidTheCountIsReturnedAndOpenWorks)
{
    // Indexes start at 0, so with one card index 1 finds nothing. After Close the same device
    // opens again without a new CreateQuorUSBDevice.
    EXPECT_TRUE(Open(0));
    EXPECT_FALSE(Open(1));
    Close();
    EXPECT_EQ(card().openConnections(), 0u);
    EXPECT_TRUE(Open(0));
}

TEST_F(FlatInterface, WithNoCardTheFallbackGuidIsChosen)
{
    // With the card away the primary GUID finds nothing, and the result is the fallback marker
    // instead of a count.
    card().setPresent(false);
    const int32_t created = CreateQuorUSBDevice();
    EXPECT_EQ(created, QUORUSB_FALLBACK_SELECTED);
    // The card comes back, but only under the primary GUID: the device made
    // for the fallback GUID does not find it.
    card().setPresent(true);
    EXPECT_FALSE(Open(0));
}

TEST_F(FlatInterface, AnEarlierDeviceIsClosedWhenANewOneIsMade)
{
    // The old device has to be open here, or the count of 0 open connections after the second
    // create would prove nothing.
    ASSERT_TRUE(Open(0));
    ASSERT_EQ(CreateQuorUSBDevice(), 1);
    EXPECT_EQ(card().openConnections(), 0u);
    uint32_t word = 0;
    // The new device does not inherit the connection: it gives 5 until Open is called on it.
    EXPECT_EQ(ReadFpga(&word, 1, 0, 0), 5);
}

TEST_F(FlatInterface, RegisterAccessPassesItsArgumentsUnchanged)
{
    ASSERT_TRUE(Open(0));
    card().setFpgaConfigured(true);
    card().setFpgaRegister(0x10, 0xCAFEF00Du);
    card().clearTransfers();

    uint32_t data[2] = {0, 0};
    EXPECT_EQ(ReadFpga(data, 1, 0x10, 0), 0);
    EXPECT_EQ(data[0], 0xCAFEF00Du);
    // The last argument 1 asks for a fixed address, so both words go to 0x20 instead of 0x20 and
    // the address after it.
    const uint32_t values[2] = {0x11223344u, 0x55667788u};
    EXPECT_EQ(WriteFpga(values, 2, 0x20, 1), 0);

    auto commands = transfersOn(0x04);
    // One command a word; the fixed address stays 0x20 (bit 30 set).
    ASSERT_EQ(commands.size(), 3u);
    // A command is a 32-bit address word and a 32-bit word count, both most significant byte
    // first; a write adds its data word. Bit 31 is set in the writes and clear in this read, so
    // with bit 30 a fixed-address write starts with C0.
    EXPECT_EQ(commands[0].data, (Bytes{0x00, 0x00, 0x00, 0x10, 0, 0, 0, 1}));
    EXPECT_EQ(commands[1].data, (Bytes{0xC0, 0x00, 0x00, 0x20, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(commands[2].data, (Bytes{0xC0, 0x00, 0x00, 0x20, 0, 0, 0, 1, 0x55, 0x66, 0x77, 0x88}));
}

// One export call and the setup packet it must produce. The I2C exports send only the low byte of
// the device number: 0x112 goes out as wValue 0x12. writeRefClocks splits its argument: 0x01020304
// gives wValue 0x0304 and wIndex 0x0102.
struct RequestCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on the buffer passed in.
    int32_t (*call)(uint8_t*);
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
};

// Each argument distinct, so a swapped or changed one shows in the request.
const RequestCase kRequests[] = {
    {"WriteI2C", [](uint8_t* b) { return WriteI2C(b, 3, 0x112); }, 0x40, 0xAD, 0x12, 0, 3},
    {"ReadI2C", [](uint8_t* b) { return ReadI2C(b, 1, 0x27); }, 0xC0, 0xAD, 0x27, 0, 1},
    {"writeReadI2C", [](uint8_t* b) { return writeReadI2C(b, 2, 5, 0x1A4); }, 0xC0, 0xBA, 0x00A4, 5, 2},
    {"ReadEEPROM", [](uint8_t* b) { return ReadEEPROM(b, 3, 0x1234); }, 0xC0, 0xA2, 0x1234, 0, 3},
    {"WriteEEPROM", [](uint8_t* b) { return WriteEEPROM(b, 2, 0x100); }, 0x40, 0xA2, 0x100, 0, 2},
    {"ReadSerialNumber", [](uint8_t* b) { return ReadSerialNumber(b, 16); }, 0xC0, 0xA2, 0xFC08, 0, 16},
    {"writeCpld", [](uint8_t*) { return writeCpld(0x0160); }, 0x40, 0xB7, 0x0160, 0, 1},
    {"readCpld", [](uint8_t* b) { return readCpld(b, 4); }, 0xC0, 0xB7, 0, 0, 4},
    {"writeRefClocks", [](uint8_t*) { return writeRefClocks(0x01020304); }, 0x40, 0xB9, 0x0304, 0x0102, 4},
    {"readFpgaDonePin", [](uint8_t* b) { return readFpgaDonePin(b, 1); }, 0xC0, 0xB8, 0, 0, 10},
};

TEST_F(FlatInterface, EachExportSendsItsMembersRequest)
{
    ASSERT_TRUE(Open(0));
    for (const auto& c : kRequests) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so the single transfer expected below is that row's own.
        card().clearTransfers();
        // Larger than the longest transfer in the table, which is 16 bytes. The first bytes are
        // not zero, so the write rows send real data.
        uint8_t buffer[64] = {1, 2, 3};
        EXPECT_EQ(c.call(buffer), 0);
        auto sent = card().transfers();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.bmRequestType, c.bmRequestType);
        EXPECT_EQ(sent[0].setup.bRequest, c.bRequest);
        EXPECT_EQ(sent[0].setup.wValue, c.wValue);
        EXPECT_EQ(sent[0].setup.wIndex, c.wIndex);
        EXPECT_EQ(sent[0].setup.wLength, c.wLength);
    }
}

TEST_F(FlatInterface, ExportsReportWhatTheirMembersReport)
{
    uint8_t buffer[16] = {};
    // Not open yet.
    for (const auto& c : kRequests) EXPECT_EQ(c.call(buffer), 5) << c.what;
    // These two have no row in kRequests and are checked by themselves.
    EXPECT_EQ(readBoardRev(buffer, 1), 5);
    EXPECT_EQ(ProgOneFPGA(buffer, sizeof buffer), 5);

    ASSERT_TRUE(Open(0));
    card().clearTransfers();
    // A wrong length (2 for 1, 15 for 16) or a null pointer gives 1, and the empty record below
    // shows that it is refused before anything is sent.
    EXPECT_EQ(readFpgaDonePin(buffer, 2), 1);
    EXPECT_EQ(ReadSerialNumber(buffer, 15), 1);
    EXPECT_EQ(ReadFpga(nullptr, 1, 0, 0), 1);
    EXPECT_TRUE(card().transfers().empty());

    uint8_t revision = 0;
    EXPECT_EQ(readBoardRev(&revision, 1), 0);
    EXPECT_EQ(revision, 1);
}

TEST_F(FlatInterface, ProgOneFpgaStreamsTheImage)
{
    // Lets the simulated FPGA configure from 1024 bytes, two chunks of 512, so that no full-size
    // stream is needed.
    card().settings().fpgaStreamBytes = 1024;
    ASSERT_TRUE(Open(0));
    Bytes image(1024, 0x5A);
    EXPECT_EQ(ProgOneFPGA(image.data(), static_cast<uint32_t>(image.size())), 0);
    EXPECT_EQ(card().streamBytes(), 1024u);
    EXPECT_EQ(card().configurations(), 1u);
}

TEST_F(FlatInterface, FirmwareExportsPassTheirArgumentsInOrder)
{
    ASSERT_TRUE(Open(0));
    card().settings().firmwareVersion = 0x01020304;
    card().clearTransfers();
    uint8_t version[4] = {};
    EXPECT_EQ(ReadFirmwareVersion(version, 4), 0);
    // Copied as a native word: the export stores the version in the host's byte order.
    uint32_t word;
    std::memcpy(&word, version, 4);
    EXPECT_EQ(word, 0x01020304u);
    EXPECT_EQ(ReadFirmwareVersion(version, 3), 1);

    // Loader text, EEPROM image and flash image each land where they belong.
    const std::string loaderText = ":02010000AABB00\n:00000001FF\n";
    // The first record carries the bytes AA BB for address 0100, where the last check of this test
    // looks for them; the second record ends the text.
    const Bytes loader(loaderText.begin(), loaderText.end());
    // Different fills and lengths, so exchanged arguments would show in the card's memories.
    const Bytes eeprom(300, 0x5E), flash(100, 0xF1);
    card().clearTransfers();
    EXPECT_EQ(UpdateFirmware(eeprom.data(), 300, loader.data(), static_cast<uint32_t>(loader.size()), flash.data(),
                             100),
              0);
    EXPECT_EQ(card().eeprom(0, 300), eeprom);
    EXPECT_EQ(card().flash(0x4000, 100), flash);
    EXPECT_EQ(card().microcontrollerMemory(0x0100, 2), (Bytes{0xAA, 0xBB}));
}

TEST_F(FlatInterface, DisplayAndIdCodeExportsReachTheCard)
{
    // Starts at 9 so that the 1 expected later must have been written by the call.
    uint8_t count = 9;
    uint8_t codes[8] = {};
    EXPECT_EQ(WriteDisplay("Conn", 4), 5);
    EXPECT_EQ(ReadIdCodeLength(&count), 5);
    EXPECT_EQ(ReadIdCodes(codes, 4), 5);

    ASSERT_TRUE(Open(0));
    card().clearTransfers();
    EXPECT_EQ(WriteDisplay("Hi", 2), 0);
    // Text shorter than the display is filled with spaces to four characters.
    EXPECT_EQ(card().displayText(), "Hi  ");
    EXPECT_EQ(WriteDisplay(nullptr, 4), 1);

    // The card's default: one code, 0AB1C0DD, most significant byte first.
    EXPECT_EQ(ReadIdCodeLength(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ReadIdCodes(codes, 4), 0);
    EXPECT_EQ(Bytes(codes, codes + 4), (Bytes{0x0A, 0xB1, 0xC0, 0xDD}));
    // One code takes 4 bytes, so a length of 8 does not match the card's count and is refused.
    EXPECT_EQ(ReadIdCodes(codes, 8), 1);
    EXPECT_EQ(ReadIdCodeLength(nullptr), 1);
}

TEST_F(FlatInterface, ErrorCode2StringWritesTwoLinesAndFillsTheBuffer)
{
    // The export prints the buffer before and after it writes the message. With len 4 the message
    // is cut to three characters and a zero, giving Pro; with len 0 the buffer is left alone and
    // both lines show no text.
    struct Case {
        const char* name;
        std::string before;  // buffer content as passed (rest zero)
        uint32_t len;
        int32_t code;
        std::string output;
        std::string after;
    };
    const Case cases[] = {
        {"64 bytes, code 6", "old", 64, 6,
         "ErrorCode2String1 old 64 6\nErrorCode2String2 Problem during data transfer to/from card 64 6\n",
         "Problem during data transfer to/from card"},
        // The first line shows no more than len bytes of a buffer without a zero.
        {"short buffer", "ABCDEFGH", 4, 6, "ErrorCode2String1 ABCD 4 6\nErrorCode2String2 Pro 4 6\n", "Pro"},
        {"len 0", "keep", 0, 5, "ErrorCode2String1  0 5\nErrorCode2String2  0 5\n", "keep"},
        {"unknown code", "", 32, -3, "ErrorCode2String1  32 -3\nErrorCode2String2 Unknown error code 32 -3\n",
         "Unknown error code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than the largest len and all zero, so reading it back as a string ends inside the
        // array even when the export writes nothing.
        char buffer[80] = {};
        std::memcpy(buffer, c.before.data(), c.before.size());
        testing::internal::CaptureStdout();
        const bool result = ErrorCode2String(buffer, c.len, c.code);
        // Flushed so that text still held in the C library's buffer is part of the capture.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_TRUE(result);
        EXPECT_EQ(std::string(buffer), c.after);
    }
}

TEST_F(FlatInterface, DummyTestWritesItsPatternAndReadsItBack)
{
    card().clearTransfers();
    // Called without Open: DummyTest makes its own connection and, as the last check shows, closes
    // it.
    DummyTest();
    const Bytes pattern{'2', '3', '9', '9', '9', 0, 0, 0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(card().eeprom(0xFC48, 16), pattern);

    std::vector<cardsim::RecordedTransfer> requests;
    // Only the EEPROM requests are kept, as the connection DummyTest opens may add other transfers
    // to the record.
    for (auto& t : card().transfers())
        if (t.control && t.setup.bRequest == 0xA2) requests.push_back(t);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(requests[0].setup.wValue, 0xFC48);
    EXPECT_EQ(requests[0].data, pattern);
    EXPECT_EQ(requests[1].setup.bmRequestType, 0xC0);
    EXPECT_EQ(requests[1].setup.wValue, 0xFC48);
    EXPECT_EQ(requests[1].setup.wLength, 16);
    // The connection is closed again.
    EXPECT_EQ(card().openConnections(), 0u);
}

}  // namespace
