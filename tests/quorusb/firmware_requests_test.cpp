/*
 * Checks the methods that wrap the firmware's vendor requests, by calling each on an opened
 * simulated card and comparing the recorded setup packets, data and card state. Arguments out of
 * range must give 1 with nothing recorded, apart from checks that need an answer from the card
 * first. Ranges too long for one request are split when the request carries an address and refused
 * when it does not. Some tests also follow quor::lastError, which is shared between calls and
 * written only by certain methods. Since the card records everything, tests clear its transfers
 * before the calls they want to count.
 */
#include "last_error.h"
#include "sim_card_test.h"

#include <cstring>
#include <string>

using quortest::Bytes;

namespace {

class FirmwareRequests : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        ASSERT_TRUE(device.open(0));
        // Drops whatever was recorded up to the open, so that the counts in the tests cover only
        // their own requests.
        card().clearTransfers();
    }
    // The one vendor request the last call sent (either direction).
    cardsim::RecordedTransfer onlyRequest()
    {
        // Expects exactly one transfer since the last clearTransfers, so callers must clear
        // between calls. When nothing was sent it returns an empty record, and the test goes on to
        // report mismatches instead of reading from an empty vector.
        auto all = card().transfers();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? cardsim::RecordedTransfer{} : all.back();
    }

    // Names three members of the base class in its public section so that the tests can call them
    // directly.
    class Device : public CQuorUSBDevice {
    public:
        using CQuorUSBDevice::readCpldReg;
        using CQuorUSBDevice::readIdCodeLength;
        using CQuorUSBDevice::writeCpldReg;
    } device;
};

struct RequestCase {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // device and the buffer arrive as arguments.
    int32_t (*call)(CQuorUSBDevice&, uint8_t*);
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
};

// Several rows pass an address wider than its field, to pin down what is cut. 0x100A5 travels as
// 0x00A5 and 0x1E000 as 0xE000, keeping 16 bits, while the I2C address 0x112 keeps only 8 bits and
// becomes 0x12. writeReadI2C puts its third argument, 5, in wIndex, and writeRefClocks splits its
// value into a low half in wValue and a high half in wIndex.
const RequestCase kRequests[] = {
    {"readDataByte", [](CQuorUSBDevice& d, uint8_t* b) { return d.readDataByte(b, 1, 0x100A5); }, 0xC0, 0xAE, 0x00A5, 0, 1},
    {"writeDataByte", [](CQuorUSBDevice& d, uint8_t* b) { return d.writeDataByte(b, 1, 0x7F); }, 0x40, 0xAE, 0x7F, 0, 1},
    {"readXDataByte", [](CQuorUSBDevice& d, uint8_t* b) { return d.readXDataByte(b, 1, 0xE600); }, 0xC0, 0xA3, 0xE600, 0, 1},
    {"writeXDataByte", [](CQuorUSBDevice& d, uint8_t* b) { return d.writeXDataByte(b, 1, 0x1E000); }, 0x40, 0xA3, 0xE000, 0, 1},
    {"readSFRData", [](CQuorUSBDevice& d, uint8_t* b) { return d.readSFRData(b, 10); }, 0xC0, 0xB8, 0, 0, 10},
    {"writeSFRData", [](CQuorUSBDevice& d, uint8_t* b) { return d.writeSFRData(b, 10); }, 0x40, 0xB8, 0, 0, 10},
    {"writeI2C", [](CQuorUSBDevice& d, uint8_t* b) { return d.writeI2C(b, 3, 0x112); }, 0x40, 0xAD, 0x12, 0, 3},
    {"readI2C", [](CQuorUSBDevice& d, uint8_t* b) { return d.readI2C(b, 1, 0x27); }, 0xC0, 0xAD, 0x27, 0, 1},
    {"writeReadI2C", [](CQuorUSBDevice& d, uint8_t* b) { return d.writeReadI2C(b, 2, 5, 0x1A4); }, 0xC0, 0xBA, 0x00A4, 5, 2},
    {"readEEProm", [](CQuorUSBDevice& d, uint8_t* b) { return d.readEEProm(b, 1, 65535); }, 0xC0, 0xA2, 0xFFFF, 0, 1},
    {"progEEProm", [](CQuorUSBDevice& d, uint8_t* b) { return d.progEEProm(b, 2, 0x100); }, 0x40, 0xA2, 0x100, 0, 2},
    {"readSerialNo", [](CQuorUSBDevice& d, uint8_t* b) { return d.readSerialNo(b, 16); }, 0xC0, 0xA2, 0xFC08, 0, 16},
    {"writeCpld", [](CQuorUSBDevice& d, uint8_t*) { return d.writeCpld(0x0160); }, 0x40, 0xB7, 0x0160, 0, 1},
    {"readCpld", [](CQuorUSBDevice& d, uint8_t* b) { return d.readCpld(b, 4); }, 0xC0, 0xB7, 0, 0, 4},
    {"writeRefClocks", [](CQuorUSBDevice& d, uint8_t*) { return d.writeRefClocks(0x01020304); }, 0x40, 0xB9, 0x0304, 0x0102, 4},
    {"writeDisplay", [](CQuorUSBDevice& d, uint8_t*) { return d.writeDisplay("Conn", 4); }, 0x40, 0xB1, 0, 0, 4},
};

TEST_F(FirmwareRequests, EachMethodSendsItsRequest)
{
    for (const auto& c : kRequests) {
        card().clearTransfers();
        // Made afresh for each row, so bytes read by one request cannot become the data of the
        // next. The largest request in the table needs 16 bytes.
        uint8_t buffer[64] = {1, 2, 3};
        EXPECT_EQ(c.call(device, buffer), 0) << c.what;
        auto sent = onlyRequest();
        EXPECT_EQ(sent.setup.bmRequestType, c.bmRequestType) << c.what;
        EXPECT_EQ(sent.setup.bRequest, c.bRequest) << c.what;
        EXPECT_EQ(sent.setup.wValue, c.wValue) << c.what;
        EXPECT_EQ(sent.setup.wIndex, c.wIndex) << c.what;
        EXPECT_EQ(sent.setup.wLength, c.wLength) << c.what;
    }
}

TEST_F(FirmwareRequests, OneByteAndBlockSizesAreChecked)
{
    uint8_t buffer[32] = {};
    // The single-byte calls accept a length of 1 only, the SFR block exactly 10, the serial number
    // exactly 16 and readCpld at most 4. The lengths tried here lie one beside those limits.
    EXPECT_EQ(device.readDataByte(buffer, 2, 0), 1);
    EXPECT_EQ(device.writeDataByte(buffer, 0, 0), 1);
    EXPECT_EQ(device.readXDataByte(buffer, 2, 0), 1);
    EXPECT_EQ(device.writeXDataByte(buffer, 0, 0), 1);
    EXPECT_EQ(device.readSFRData(buffer, 9), 1);
    EXPECT_EQ(device.writeSFRData(buffer, 11), 1);
    EXPECT_EQ(device.readSerialNo(buffer, 15), 1);
    EXPECT_EQ(device.readSerialNo(buffer, 17), 1);
    EXPECT_EQ(device.readCpld(buffer, 5), 1);
    // One look at the end covers every refusal above: a single request sent by any of them would
    // show up here.
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(FirmwareRequests, ClosedCardGives5)
{
    device.close();
    uint8_t buffer[16] = {};
    EXPECT_EQ(device.readDataByte(buffer, 1, 0), 5);
    EXPECT_EQ(device.writeDisplay("Stop", 4), 5);
    EXPECT_EQ(device.readFpgaDonePin(buffer, 1), 5);
    // The value comes from readFpgaDonePin, the last call; writeDisplay does not record its
    // result.
    EXPECT_EQ(quor::lastError(), 5);
}

TEST_F(FirmwareRequests, DisplayTextIsPaddedAndClamped)
{
    const std::string seventy(70, 'x');
    // Text is padded with spaces to at least 4 characters and cut at 64, so "ab" goes out with two
    // spaces added and 70 characters lose the last 6. The length argument decides how much is
    // taken: "3x16 " with length 4 drops its trailing space.
    const struct {
        const char* text;
        uint32_t length;
        std::string sent;
    } cases[] = {
        {"ab", 2, "ab  "},
        {"", 0, "    "},
        {nullptr, 0, "    "},
        {"abc", 3, "abc "},
        {"Stop", 4, "Stop"},
        {"3x16 ", 4, "3x16"},
        {seventy.c_str(), 70, std::string(64, 'x')},
        {seventy.c_str(), 64, std::string(64, 'x')},
    };
    for (const auto& c : cases) {
        card().clearTransfers();
        EXPECT_EQ(device.writeDisplay(c.text, c.length), 0) << c.sent;
        auto sent = onlyRequest();
        EXPECT_EQ(std::string(sent.data.begin(), sent.data.end()), c.sent);
        EXPECT_EQ(card().displayText(), c.sent);
    }
    // A null text is accepted only with length 0, where it counts as empty. With a length there
    // would be nothing to read from.
    EXPECT_EQ(device.writeDisplay(nullptr, 4), 1);
}

TEST_F(FirmwareRequests, EepromRangeMustLieInSixtyFourKilobytes)
{
    std::vector<uint8_t> buffer(65536);
    // The end of the range decides: 65535 + 1 = 65536 just fits, while 2 bytes from the same
    // address would end at 65537.
    EXPECT_EQ(device.readEEProm(buffer.data(), 1, 65535), 0);
    EXPECT_EQ(device.readEEProm(buffer.data(), 2, 65535), 1);
    EXPECT_EQ(device.progEEProm(buffer.data(), 2, 65535), 1);
    // In 32 bits 0xFFFFFFFF + 1 is 0, which a check on the plain sum would let through.
    EXPECT_EQ(device.readEEProm(buffer.data(), 1, 0xFFFFFFFF), 1);  // no wrap-around
    // The one transfer is the valid read at the top; the four refused calls sent nothing.
    EXPECT_EQ(card().transfers().size(), 1u);
}

// The host stacks carry at most 4096 bytes in one control data stage: a
// longer range goes as consecutive requests, each at its own address; one of
// 4096 bytes or fewer stays one request.
TEST_F(FirmwareRequests, LongEepromRangesGoInPiecesOfAtMost4096Bytes)
{
    struct Piece {
        uint16_t wValue, wLength;
    };
    std::vector<Piece> whole;
    // The full 64 KiB makes 65536 / 4096 = 16 pieces, the last one starting at 0xF000.
    for (uint32_t at = 0; at < 65536; at += 4096) whole.push_back({static_cast<uint16_t>(at), 4096});
    // Pieces are measured from the start of the range, not from multiples of 4096: 5000 bytes at
    // 100 go as 4096 at 100 and the remaining 904 at 4196. One byte over the limit, 4097, already
    // costs a second request.
    const struct {
        uint32_t address, length;
        std::vector<Piece> pieces;
    } cases[] = {
        {0x1000, 16384, {{0x1000, 4096}, {0x2000, 4096}, {0x3000, 4096}, {0x4000, 4096}}},
        {0x0100, 4096, {{0x0100, 4096}}},
        {0, 4097, {{0, 4096}, {0x1000, 1}}},
        {100, 5000, {{100, 4096}, {4196, 904}}},
        {0, 65536, whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at " + std::to_string(c.address));
        std::vector<uint8_t> image(c.length);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + c.length);
        card().clearTransfers();
        EXPECT_EQ(device.progEEProm(image.data(), c.length, c.address), 0);
        // The card's memory is compared before reading back. Otherwise a write and a read that
        // made the same addressing mistake would cancel out and go unnoticed.
        EXPECT_EQ(card().eeprom(c.address, c.length), image);
        std::vector<uint8_t> back(c.length);
        EXPECT_EQ(device.readEEProm(back.data(), c.length, c.address), 0);
        EXPECT_EQ(back, image);

        const auto sent = card().transfers();
        // All the write pieces come first and the read pieces after them, so the read matching
        // write i is at pieces.size() + i. For two pieces the writes are 0 and 1 and the reads 2
        // and 3.
        ASSERT_EQ(sent.size(), 2 * c.pieces.size());
        // Position within the image, not on the card: for the range at 100 the second piece has
        // offset 4096 but wValue 4196.
        uint32_t offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const auto& write = sent[i];
            const auto& read = sent[c.pieces.size() + i];
            EXPECT_EQ(write.setup.bmRequestType, 0x40) << i;
            EXPECT_EQ(read.setup.bmRequestType, 0xC0) << i;
            // Both directions must carry the same fields and the same bytes; only bmRequestType,
            // checked above, tells them apart.
            for (const auto* t : {&write, &read}) {
                EXPECT_EQ(t->setup.bRequest, 0xA2) << i;
                EXPECT_EQ(t->setup.wValue, c.pieces[i].wValue) << i;
                EXPECT_EQ(t->setup.wIndex, 0) << i;
                EXPECT_EQ(t->setup.wLength, c.pieces[i].wLength) << i;
                EXPECT_EQ(t->data, Bytes(image.begin() + offset, image.begin() + offset + c.pieces[i].wLength)) << i;
            }
            offset += c.pieces[i].wLength;
        }
    }
}

TEST_F(FirmwareRequests, TheFirstFailingPieceEndsTheRange)
{
    std::vector<uint8_t> buffer(16384, 0x5A);
    // The range needs four pieces and the second write fails. A failed transfer is recorded too,
    // so a count of 2 means that the third and fourth were not sent.
    card().injectFault({0x00, 2, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.progEEProm(buffer.data(), 16384, 0x1000), 6);
    EXPECT_EQ(card().transfers().size(), 2u);
    card().clearTransfers();
    // The same rule when reading, with a stall on the third piece instead: three transfers
    // recorded and the fourth not tried.
    card().injectFault({0x80, 3, cardsim::FaultKind::Stall});
    EXPECT_EQ(device.readEEProm(buffer.data(), 16384, 0x1000), 6);
    EXPECT_EQ(card().transfers().size(), 3u);
}

// A request that carries no address for a second piece (an I2C transaction,
// the data of loadFpga) cannot be split: over 4096 bytes it is refused.
TEST_F(FirmwareRequests, RequestsThatCannotBeSplitAreRefusedOver4096Bytes)
{
    // One byte more than a single request may carry; the second call in the loop uses all but that
    // last byte.
    std::vector<uint8_t> buffer(4097);
    const struct {
        const char* what;
        int32_t (*call)(CQuorUSBDevice&, uint8_t*, uint32_t);
    } cases[] = {
        {"writeI2C", [](CQuorUSBDevice& d, uint8_t* b, uint32_t n) { return d.writeI2C(b, n, 0x50); }},
        {"readI2C", [](CQuorUSBDevice& d, uint8_t* b, uint32_t n) { return d.readI2C(b, n, 0x50); }},
        {"writeReadI2C", [](CQuorUSBDevice& d, uint8_t* b, uint32_t n) { return d.writeReadI2C(b, n, 0, 0x50); }},
        {"loadFpga", [](CQuorUSBDevice& d, uint8_t* b, uint32_t n) { return d.loadFpga(b, n, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        card().clearTransfers();
        EXPECT_EQ(c.call(device, buffer.data(), 4097), 1);
        EXPECT_TRUE(card().transfers().empty());
        // 4096 bytes go out as one request (the card's firmware may refuse it).
        c.call(device, buffer.data(), 4096);
        // An assertion rather than an expectation, because the next line reads entry 0.
        ASSERT_EQ(card().transfers().size(), 1u);
        EXPECT_EQ(card().transfers()[0].setup.wLength, 4096);
    }
}

TEST_F(FirmwareRequests, ReadAddressHighHalfTravelsInWIndex)
{
    uint8_t byte = 0;
    // 0x10000 + 0 with length 0 passes the range check
    EXPECT_EQ(device.readEEProm(&byte, 0, 0x10000), 0);
    // 0x10000 shifted right by 16 is 1. A non-empty range inside the 64 KiB starts below 0x10000
    // and has a high half of 0, so the zero-length read is what makes this field visible.
    EXPECT_EQ(onlyRequest().setup.wIndex, 1);
}

TEST_F(FirmwareRequests, SerialNumberComesFromTheEeprom)
{
    uint8_t serial[16] = {};
    EXPECT_EQ(device.readSerialNo(serial, 16), 0);
    // Compared with the card's own memory at 0xFC08, the address that readSerialNo puts in wValue.
    EXPECT_EQ(Bytes(serial, serial + 16), card().eeprom(0xFC08, 16));
}

TEST_F(FirmwareRequests, CpldReadsUpToFourRegisters)
{
    // Registers 0 to 3 hold 0x10 to 0x13, so a value read back also tells which register it came
    // from.
    for (unsigned r = 0; r < 4; ++r) card().setCpldRegister(r, static_cast<uint8_t>(0x10 + r));
    for (uint32_t length = 0; length <= 4; ++length) {
        uint8_t regs[4] = {};
        // Length 0 goes with a null buffer here and must still succeed.
        EXPECT_EQ(device.readCpld(length ? regs : nullptr, length), 0) << length;
        for (uint32_t r = 0; r < length; ++r) EXPECT_EQ(regs[r], 0x10 + r);
    }
    uint8_t value = 0;
    EXPECT_EQ(device.readCpldReg(2, &value), 0);
    EXPECT_EQ(value, 0x12);
    card().clearTransfers();
    // Register 4 is the first past the end and is refused before a request goes out.
    EXPECT_EQ(device.readCpldReg(4, &value), 1);
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(FirmwareRequests, CpldRegisterWritesPutTheRegisterInTheHighByte)
{
    EXPECT_EQ(device.writeCpldReg(0, 0x60), 0);
    EXPECT_EQ(device.writeCpldReg(2, 0x01), 0);
    auto sent = card().transfers();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].setup.wValue, 0x0060);
    // Register 2 with value 0x01 makes 2 * 256 + 1 = 0x0201.
    EXPECT_EQ(sent[1].setup.wValue, 0x0201);
    // Register and value both travel in wValue; the single data byte is just 0x00.
    EXPECT_EQ(sent[1].data, Bytes{0x00});
    EXPECT_EQ(card().cpldRegister(0), 0x60);
    EXPECT_EQ(card().cpldRegister(2), 0x01);
}

TEST_F(FirmwareRequests, ReferenceClockSettingTravelsTwice)
{
    EXPECT_EQ(device.writeRefClocks(0x01020304), 0);
    auto sent = onlyRequest();
    EXPECT_EQ(sent.setup.wValue, 0x0304);
    EXPECT_EQ(sent.setup.wIndex, 0x0102);
    // The data stage repeats the whole value with its lowest byte first, so it must agree with the
    // two halves in wValue and wIndex.
    EXPECT_EQ(sent.data, (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(card().refClocks(), 0x01020304u);
}

TEST_F(FirmwareRequests, IdCodesNeedFourBytesPerCode)
{
    card().settings().idCodes = {0x11223344, 0x55667788};
    // Two codes need exactly 2 * 4 = 8 bytes. Too small and too large are both refused, and only
    // after the card has been asked for its count, so a refused call still sends one request.
    for (uint32_t length : {0u, 4u, 12u}) {
        card().clearTransfers();
        uint8_t buffer[12];
        EXPECT_EQ(device.readIdCodes(buffer, length), 1) << length;
        auto sent = card().transfers();
        ASSERT_EQ(sent.size(), 1u);  // only the count request
        EXPECT_EQ(sent[0].setup.bRequest, 0xB3);
    }
    card().clearTransfers();
    uint8_t codes[8] = {};
    EXPECT_EQ(device.readIdCodes(codes, 8), 0);
    // Each code arrives with its highest byte first: 0x11223344 fills the buffer as 11 22 33 44.
    EXPECT_EQ(Bytes(codes, codes + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(card().transfers().back().setup.bRequest, 0xB4);

    card().settings().idCodes = {};
    card().clearTransfers();
    // With no codes on the card the required length is 0, so a null buffer is valid. The second
    // request is still sent, without a data stage.
    EXPECT_EQ(device.readIdCodes(nullptr, 0), 0);
    auto sent = card().transfers();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].setup.bRequest, 0xB4);
    EXPECT_EQ(sent[1].setup.wLength, 0);
    // Starts at 0xFF so that the 0 checked below must have been written by the call.
    uint8_t count = 0xFF;
    EXPECT_EQ(device.readIdCodeLength(&count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(FirmwareRequests, BoardRevisionFromTheStatusPort)
{
    // The top two bits of each status byte make up the revision, with those of B above those of A.
    // For 0xC0 and 0x40, A gives 11 and B gives 01, so 0111 is 7. For 0x3F and 0xBF they are 00
    // and 10, so 1000 is 8, and the six set lower bits have no effect.
    const struct {
        uint8_t a, b, revision;
    } cases[] = {{0xC0, 0x40, 7}, {0x3F, 0xBF, 8}, {0x00, 0x00, 0}, {0xFF, 0xFF, 15}};
    for (const auto& c : cases) {
        card().settings().statusByteA = c.a;
        card().settings().statusByteB = c.b;
        card().clearTransfers();
        uint8_t revision = 0xEE;
        EXPECT_EQ(device.readBoardRev(&revision, 1), 0);
        EXPECT_EQ(revision, c.revision);
        auto sent = card().transfers();
        ASSERT_EQ(sent.size(), 4u);
        // The steps are write, read A, write, read B. The byte written before each read differs,
        // 0x01 and then 0x00, so the order of the pairs matters.
        const uint8_t types[4] = {0x40, 0xC0, 0x40, 0xC0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(sent[i].setup.bmRequestType, types[i]);
            EXPECT_EQ(sent[i].setup.bRequest, 0xAD);
            EXPECT_EQ(sent[i].setup.wValue, 0x27);
            EXPECT_EQ(sent[i].setup.wLength, 1);
        }
        EXPECT_EQ(sent[0].data, Bytes{0x01});
        EXPECT_EQ(sent[2].data, Bytes{0x00});
    }
}

TEST_F(FirmwareRequests, BoardRevisionStopsAtTheFirstFailedStep)
{
    card().injectFault({0x80, 2, cardsim::FaultKind::Fail});  // the read of B
    uint8_t revision = 0xEE;
    EXPECT_EQ(device.readBoardRev(&revision, 1), 6);
    // A was read successfully by then, but no half-built revision may reach the caller's buffer.
    EXPECT_EQ(revision, 0xEE);
    // The failing read is the last of the four steps, so all four transfers are on record.
    EXPECT_EQ(card().transfers().size(), 4u);
    EXPECT_EQ(quor::lastError(), 6);
}

TEST_F(FirmwareRequests, DonePinAndBoardVariantFromTheSfrBlock)
{
    // 0xEE is neither 0 nor 1, so a call that wrote nothing would be noticed.
    uint8_t pin = 0xEE, tarnwing = 0xEE;
    EXPECT_EQ(device.readFpgaDonePin(&pin, 1), 0);
    EXPECT_EQ(pin, 0);
    card().setFpgaConfigured(true);
    EXPECT_EQ(device.readFpgaDonePin(&pin, 1), 0);
    EXPECT_EQ(pin, 1);

    // The result is the inverse of the bit: set gives 0 and clear gives 1.
    card().settings().boardVariantBit = true;
    EXPECT_EQ(device.isTarnwing(&tarnwing, 1), 0);
    EXPECT_EQ(tarnwing, 0);
    card().settings().boardVariantBit = false;
    EXPECT_EQ(device.isTarnwing(&tarnwing, 1), 0);
    EXPECT_EQ(tarnwing, 1);
}

TEST_F(FirmwareRequests, DonePinArgumentChecksLeaveLastErrorAlone)
{
    // A real transfer failure first sets the last error to 6, a value that the argument failures
    // below, which return 1, would visibly replace if they recorded theirs.
    card().injectFault({0x80, 1, cardsim::FaultKind::Fail});
    uint8_t pin = 0xEE;
    EXPECT_EQ(device.readFpgaDonePin(&pin, 1), 6);
    EXPECT_EQ(pin, 0xEE);
    EXPECT_EQ(quor::lastError(), 6);
    card().clearTransfers();
    EXPECT_EQ(device.readFpgaDonePin(&pin, 2), 1);
    EXPECT_EQ(device.readFpgaDonePin(nullptr, 1), 1);
    EXPECT_EQ(device.isTarnwing(&pin, 2), 1);
    EXPECT_EQ(device.isTarnwing(nullptr, 1), 1);
    EXPECT_TRUE(card().transfers().empty());
    EXPECT_EQ(quor::lastError(), 6);
}

TEST_F(FirmwareRequests, OnlyTheNamedMethodsRecordLastError)
{
    uint8_t pin = 0;
    // A successful call of a method that does record sets the last error to 0, a known starting
    // point for the failures that follow.
    ASSERT_EQ(device.readFpgaDonePin(&pin, 1), 0);
    ASSERT_EQ(quor::lastError(), 0);
    // Failing requests of methods that do not record leave it at 0.
    card().injectFault({0x00, 1, cardsim::FaultKind::Fail});
    // One fault is set up for each direction: writeDisplay runs into the one on outgoing data and
    // readSerialNo into this one on incoming data.
    card().injectFault({0x80, 1, cardsim::FaultKind::Fail});
    uint8_t buffer[16] = {};
    EXPECT_EQ(device.writeDisplay("Conn", 4), 6);
    EXPECT_EQ(device.readSerialNo(buffer, 16), 6);
    EXPECT_EQ(quor::lastError(), 0);
}

}  // namespace
