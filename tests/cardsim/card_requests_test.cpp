// The simulated card's firmware requests, FPGA configuration, peripherals,
// flash, recording and the host stacks' limits, driven through the backend
// interface as the kit drives it.
#include "card_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace cardsim_test;

// Each request becomes its own entry in the list, the one without data included, so the boundaries
// between requests can be checked as well as the bytes. 4096 bytes is the longest data stage a
// control request can carry here.
TEST_F(CardSim, Request0xAFKeepsItsBytesInOrder)
{
    EXPECT_EQ(vendorOut(0xAF, 0, 0, {1, 2, 3}), TransferStatus::Completed);
    EXPECT_EQ(vendorOut(0xAF, 0, 0, {}), TransferStatus::Completed);
    EXPECT_EQ(vendorOut(0xAF, 0, 0, Bytes(4096, 0x5A)), TransferStatus::Completed);
    EXPECT_EQ(card_.loadFpgaData(), (std::vector<Bytes>{{1, 2, 3}, {}, Bytes(4096, 0x5A)}));
    Bytes got;
    EXPECT_EQ(vendorIn(0xAF, 0, 0, 4, got), TransferStatus::Stalled) << "host-to-card only";
    card_.powerCycle();
    // The power cycle switched recording off as well as emptying the list.
    card_.setRecording(true);
    EXPECT_TRUE(card_.loadFpgaData().empty());
}

// --- FPGA configuration -------------------------------------------------------------

TEST_F(CardSim, TheFpgaConfiguresAtTheImageSizeNotOneByteBefore)
{
    // The two streams below take 41925 transfers each; recording them would keep a copy of some 43
    // MB.
    card_.setRecording(false);

    // This makes 41924 full transfers and one of 169 bytes, a single byte short of the image. The
    // poll that follows closes this stream, so the missing byte cannot be supplied later.
    stream(kGen3StreamBytes - 1);
    EXPECT_FALSE(donePin());
    EXPECT_FALSE(card_.fpgaConfigured());

    // After the poll a new stream starts; this one fills its last 512-byte
    // chunk past the image size and the fill is ignored.
    stream(41925 * 512);
    // 41925 * 512 is 21465600, which is 342 bytes more than the image; the surplus neither undoes
    // the configuration nor starts a third stream.
    EXPECT_TRUE(card_.fpgaConfigured());
    EXPECT_TRUE(donePin());
    // The short stream counts as started but not as a configuration. Both calls of donePin() are
    // counted, whatever they returned.
    EXPECT_EQ(card_.configurations(), 1u);
    EXPECT_EQ(card_.streamsStarted(), 2u);
    EXPECT_EQ(card_.donePinPolls(), 2u);

    Bytes got;
    // Reads one word from register 0, which answers zeros until the FPGA is configured, so the
    // reply shows from the host's side that the design is running.
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    ASSERT_EQ(in(kReply, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x03, 0x07, 0x10, 0x05}));
}

// Walks one card through both ways a stream ends. Each step relies on the state the step before it
// left, so the order of the blocks matters.
TEST_F(CardSim, ANewStreamBeginsAfterAPollOrHalfASecondIdle)
{
    // A 1024-byte image lets two transfers configure the FPGA, so a single 512-byte transfer is
    // half an image.
    card_.settings().fpgaStreamBytes = 1024;
    stream(1024);
    ASSERT_TRUE(card_.fpgaConfigured());

    clock_.advanceUs(499000);
    // These bytes lie past the end of an image that is already complete, so they are ignored and
    // the FPGA stays configured.
    stream(512);
    EXPECT_TRUE(card_.fpgaConfigured()) << "499 ms idle: the same stream goes on";

    clock_.advanceUs(500000);
    stream(512);
    EXPECT_FALSE(card_.fpgaConfigured()) << "500 ms idle: a new stream unconfigured the FPGA";
    // The second half of the image: 512 + 512 reaches the 1024 bytes set above, counted from the
    // start of the new stream.
    stream(512);
    EXPECT_TRUE(card_.fpgaConfigured());

    // This poll comes with no idle time before the next transfer, so the poll alone must be what
    // ends the stream.
    EXPECT_TRUE(donePin());
    stream(512);
    EXPECT_FALSE(card_.fpgaConfigured()) << "bytes after a poll begin a new stream";
    EXPECT_FALSE(donePin());
}

// Separates what the host sees on the pin from the card's own state: the FPGA is configured from
// the start, yet the pin reads low until the chosen poll.
TEST_F(CardSim, TheDonePinRisesAtTheConfiguredPollOrNever)
{
    card_.settings().donePinRisesAtPoll = 3;
    card_.setFpgaConfigured(true);
    EXPECT_FALSE(donePin());
    EXPECT_FALSE(donePin());
    EXPECT_TRUE(donePin());
    // Once risen, the pin stays high on later polls.
    EXPECT_TRUE(donePin());

    // Takes precedence over donePinRisesAtPoll, whose third poll has already passed.
    card_.settings().donePinNever = true;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(donePin());
    // Four polls before donePinNever was set and five after it; polls that read low count too.
    EXPECT_EQ(card_.donePinPolls(), 9u);
}

// --- vendor requests ------------------------------------------------------------------

struct RequestCase {
    const char* name;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    // Also the size of the buffer the loop hands over, so request and buffer agree in length.
    uint16_t wLength;
    TransferStatus expected;
};

// Checks the accepted direction, address range and length of each request, mostly with pairs of
// rows on either side of a limit. The card is not power-cycled between rows, so a new row must not
// depend on state that an earlier one may have changed.
TEST_F(CardSim, VendorRequestsAreAnsweredOrStalled)
{
    constexpr auto kOk = TransferStatus::Completed;
    constexpr auto kStall = TransferStatus::Stalled;
    // Type 0xC0 is a vendor request to the host and 0x40 one to the card. Examples of the limits:
    // an EEPROM read of 2 bytes at 0xFFFF would end at 0x10001, past 64 KiB, and stalls, while 1
    // byte fits. CPLD value 0x0301 means register 3, value 1, and is taken; 0x0401 names register
    // 4 and stalls. The last two rows use a standard type and an interface recipient, which stall
    // as well.
    const RequestCase cases[] = {
        {"DATA byte in", 0xC0, 0xAE, 0x7F, 0, 1, kOk},
        {"DATA byte out", 0x40, 0xAE, 0x7F, 0, 1, kOk},
        {"DATA byte of 2", 0xC0, 0xAE, 0x7F, 0, 2, kStall},
        {"DATA beyond 0xFF", 0xC0, 0xAE, 0x100, 0, 1, kStall},
        {"XDATA byte in", 0xC0, 0xA3, 0xE000, 0, 1, kOk},
        {"XDATA byte of 0", 0x40, 0xA3, 0xE000, 0, 0, kStall},
        {"SFR in", 0xC0, 0xB8, 0, 0, 10, kOk},
        {"SFR in of 9", 0xC0, 0xB8, 0, 0, 9, kStall},
        {"SFR out", 0x40, 0xB8, 0, 0, 10, kOk},
        {"display 4", 0x40, 0xB1, 0, 0, 4, kOk},
        {"display 64", 0x40, 0xB1, 0, 0, 64, kOk},
        {"display 3", 0x40, 0xB1, 0, 0, 3, kStall},
        {"display 65", 0x40, 0xB1, 0, 0, 65, kStall},
        {"display in", 0xC0, 0xB1, 0, 0, 4, kStall},
        {"I2C write 3", 0x40, 0xAD, 0x12, 0, 3, kOk},
        {"I2C write 0", 0x40, 0xAD, 0x12, 0, 0, kStall},
        {"I2C read 1", 0xC0, 0xAD, 0x27, 0, 1, kOk},
        {"I2C write-read", 0xC0, 0xBA, 0x50, 5, 2, kOk},
        {"I2C write-read out", 0x40, 0xBA, 0x50, 5, 2, kStall},
        {"ref clocks of 3", 0x40, 0xB9, 0, 0, 3, kStall},
        {"EEPROM last byte", 0xC0, 0xA2, 0xFFFF, 0, 1, kOk},
        {"EEPROM past the end", 0xC0, 0xA2, 0xFFFF, 0, 2, kStall},
        {"EEPROM above 64 KiB", 0xC0, 0xA2, 0x0000, 1, 1, kStall},
        {"EEPROM write", 0x40, 0xA2, 0x1000, 0, 16, kOk},
        {"CPLD read 4", 0xC0, 0xB7, 0, 0, 4, kOk},
        {"CPLD read 0", 0xC0, 0xB7, 0, 0, 0, kOk},
        {"CPLD read 5", 0xC0, 0xB7, 0, 0, 5, kStall},
        {"CPLD write reg 3", 0x40, 0xB7, 0x0301, 0, 1, kOk},
        {"CPLD write reg 4", 0x40, 0xB7, 0x0401, 0, 1, kStall},
        {"CPLD write without data", 0x40, 0xB7, 0x0001, 0, 0, kStall},
        {"ID count", 0xC0, 0xB3, 0, 0, 1, kOk},
        {"ID codes, all", 0xC0, 0xB4, 0, 0, 4, kOk},
        {"ID codes, too many", 0xC0, 0xB4, 0, 0, 8, kStall},
        {"firmware version", 0xC0, 0xA1, 0, 0, 4, kOk},
        {"PROM erase", 0x40, 0xB5, 0, 0, 1, kOk},
        {"PROM erase of 2", 0x40, 0xB5, 0, 0, 2, kStall},
        {"PROM erase status", 0xC0, 0xB5, 0, 0, 1, kOk},
        {"PROM erase status of 0", 0xC0, 0xB5, 0, 0, 0, kStall},
        {"PROM end", 0x40, 0xB6, 0, 0, 1, kOk},
        {"PROM end in", 0xC0, 0xB6, 0, 0, 1, kStall},
        {"unknown code", 0xC0, 0xC5, 0, 0, 1, kStall},
        {"standard request", 0x80, 0x06, 0x0100, 0, 18, kStall},
        {"vendor to interface", 0xC1, 0xA3, 0, 0, 1, kStall},
    };
    for (const RequestCase& c : cases) {
        // Names the failing row in the output, since all rows share the same two checks.
        SCOPED_TRACE(c.name);
        Bytes data(c.wLength, 0);
        uint32_t n = 0;
        EXPECT_EQ(conn_->control({c.bmRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength},
                                 data.empty() ? nullptr : data.data(), kTimeoutMs, n),
                  c.expected);
        // An accepted request moves its whole length, and a stalled one reports zero bytes.
        EXPECT_EQ(n, c.expected == kOk ? c.wLength : 0u);
    }
}

// Goes through the requests one device at a time and compares what the host reads back with what
// the card holds, so that an address or byte order wrong in both directions alike is still
// noticed.
TEST_F(CardSim, PeripheralRequestsReachTheirDevices)
{
    Bytes got;
    // Status and board-revision port: 0x01 selects byte A, 0x00 byte B.
    card_.settings().statusByteA = 0xC0;
    card_.settings().statusByteB = 0x40;
    // The write only selects; the byte itself is fetched by the separate read that follows, and
    // the selection holds until the next write.
    ASSERT_EQ(vendorOut(0xAD, 0x27, 0, {0x01}), TransferStatus::Completed);
    ASSERT_EQ(vendorIn(0xAD, 0x27, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0xC0});
    ASSERT_EQ(vendorOut(0xAD, 0x27, 0, {0x00}), TransferStatus::Completed);
    ASSERT_EQ(vendorIn(0xAD, 0x27, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0x40});

    ASSERT_EQ(vendorOut(0xAD, 0x12, 0, {0x44, 0x01, 0x00}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAD, 0x12, 0, {0x58, 0x10, 0x18}), TransferStatus::Completed);
    // Writes are kept per device address, with the register number as the first byte of each.
    EXPECT_EQ(card_.i2cWrites(0x12), (std::vector<Bytes>{{0x44, 0x01, 0x00}, {0x58, 0x10, 0x18}}));
    // Write-read in one request: wValue is the device address 0x12 and wIndex the register 0x58,
    // so the reply is the two bytes written there just above.
    ASSERT_EQ(vendorIn(0xBA, 0x12, 0x58, 2, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x10, 0x18}));

    // SFR block: board-variant bit in byte 0 bit 1.
    ASSERT_EQ(vendorIn(0xB8, 0, 0, 10, got), TransferStatus::Completed);
    EXPECT_EQ(got[0] & 0x02, 0x02);
    // Settings can change while the card is running; the next read shows the new value.
    card_.settings().boardVariantBit = false;
    ASSERT_EQ(vendorIn(0xB8, 0, 0, 10, got), TransferStatus::Completed);
    EXPECT_EQ(got[0] & 0x02, 0x00);

    // Serial number at EEPROM 0xFC08.
    ASSERT_EQ(vendorIn(0xA2, 0xFC08, 0, 16, got), TransferStatus::Completed);
    EXPECT_EQ(std::string(got.begin(), got.end()), "KELSIM0000000001");

    // CPLD: wValue = register << 8 | value.
    ASSERT_EQ(vendorOut(0xB7, 0x0260, 0, {0x00}), TransferStatus::Completed);
    // The write carried 0x0260, register 2 and value 0x60. Its data byte is not the value, but a
    // CPLD write without a data stage stalls.
    ASSERT_EQ(vendorIn(0xB7, 0, 0, 4, got), TransferStatus::Completed);
    // One byte per register from 0 to 3, so the 0x60 appears at index 2.
    EXPECT_EQ(got, (Bytes{0x40, 0x00, 0x60, 0x00}));

    // Reference clocks: split over wValue/wIndex and whole in the data, which must agree.
    ASSERT_EQ(vendorOut(0xB9, 0x0304, 0x0102, {0x04, 0x03, 0x02, 0x01}), TransferStatus::Completed);
    // wIndex 0x0102 is the high half and wValue 0x0304 the low half. The data carries the same
    // number with its low byte first: 04 03 02 01.
    EXPECT_EQ(card_.refClocks(), 0x01020304u);
    // The data now reads as 0x04030201 while the halves still say 0x01020304, so the request is
    // refused.
    EXPECT_EQ(vendorOut(0xB9, 0x0304, 0x0102, {0x01, 0x02, 0x03, 0x04}), TransferStatus::Stalled);

    // ID codes: the count, then the codes.
    ASSERT_EQ(vendorIn(0xB3, 0, 0, 1, got), TransferStatus::Completed);
    // One code of four bytes, which is why the next read asks for 4.
    EXPECT_EQ(got, Bytes{0x01});
    ASSERT_EQ(vendorIn(0xB4, 0, 0, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{0x0A, 0xB1, 0xC0, 0xDD}));

    // XDATA and DATA bytes.
    ASSERT_EQ(vendorOut(0xA3, 0x1234, 0, {0x5A}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAE, 0x12, 0, {0xA5}), TransferStatus::Completed);
    // Read from the card directly and not through another request, so a fault in the read path
    // cannot hide one in the write path.
    EXPECT_EQ(card_.xdata(0x1234), 0x5A);
    EXPECT_EQ(card_.dataByte(0x12), 0xA5);
}

// Request 0xA0 keeps working while the CPU is held, which is what makes loading firmware possible;
// the requests that firmware answers stall until the CPU is released.
TEST_F(CardSim, TheFirmwareIsDeafWhileTheCpuIsHeldInReset)
{
    Bytes got;
    // Writing 1 to 0xE600 holds the CPU, and writing 0 there releases it.
    ASSERT_EQ(vendorOut(0xA0, 0xE600, 0, {0x01}), TransferStatus::Completed);
    EXPECT_EQ(vendorIn(0xA3, 0, 0, 1, got), TransferStatus::Stalled);
    // Three bytes go to addresses 0, 1 and 2 while nothing is running.
    ASSERT_EQ(vendorOut(0xA0, 0x0000, 0, {0x02, 0x00, 0x06}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xA0, 0xE600, 0, {0x00}), TransferStatus::Completed);
    // After the release, 0xA3 reads the same memory that 0xA0 loaded: address 1 holds the second
    // byte and address 2 the third.
    ASSERT_EQ(vendorIn(0xA3, 0x0001, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0x00});
    ASSERT_EQ(vendorIn(0xA3, 0x0002, 0, 1, got), TransferStatus::Completed);
    EXPECT_EQ(got, Bytes{0x06});
}

// A write is announced by 0xAA with its start address and length, then delivered by 0xAB in
// 2048-byte chunks. The card accepts a chunk only at the next expected address, and a refused
// chunk leaves that expectation unchanged, so the stalls mixed in here do not disturb the
// sequence.
TEST_F(CardSim, FlashWritesFollowTheirAnnouncementChunkByChunk)
{
    constexpr auto kOk = TransferStatus::Completed;
    constexpr auto kStall = TransferStatus::Stalled;
    Bytes chunk(2048, 0x11), got;
    // Flash that has not been written reads as 0xFF.
    EXPECT_EQ(card_.flash(0, 4), Bytes(4, 0xFF));
    // A chunk nobody announced.
    EXPECT_EQ(vendorOut(0xAB, 0x0000, 0, chunk), kStall);
    // 2100 bytes at 0x1FC00: chunks at 0x1FC00 and 0x20400, wIndex the high half of each.
    ASSERT_EQ(vendorOut(0xAA, 0xFC00, 1, {0x00, 0x00, 0x08, 0x34}), kOk);
    // 0x20400 is the second chunk's address, sent before the first chunk.
    EXPECT_EQ(vendorOut(0xAB, 0x0400, 2, chunk), kStall);  // not the next address
    // The address is right but the chunk is one byte short; a chunk has to be a full 2048 bytes,
    // the last one included.
    EXPECT_EQ(vendorOut(0xAB, 0xFC00, 1, Bytes(2047, 0x11)), kStall);
    ASSERT_EQ(vendorOut(0xAB, 0xFC00, 1, chunk), kOk);
    // This addresses 0x10400. Adding 0x800 to 0x1FC00 carries into the high half, so wIndex must
    // go from 1 to 2 for the second chunk.
    EXPECT_EQ(vendorOut(0xAB, 0x0400, 1, Bytes(2048, 0x22)), kStall);  // the start's high half
    ASSERT_EQ(vendorOut(0xAB, 0x0400, 2, Bytes(2048, 0x22)), kOk);
    // 0x20C00 would follow on from the last chunk, but 2048 + 52 bytes already make up the 2100
    // announced.
    EXPECT_EQ(vendorOut(0xAB, 0x0C00, 2, chunk), kStall);  // the write is complete
    Bytes expected(2048, 0x11);
    // Appends 52 bytes of 0x22, the part of the second chunk that belongs to the write.
    expected.resize(2100, 0x22);
    EXPECT_EQ(card_.flash(0x1FC00, 2100), expected);
    EXPECT_EQ(card_.flash(0x1FC00 + 2100, 1), Bytes{0xFF});  // the fill was not written
    // Reads need no announcement and may be shorter than a chunk.
    ASSERT_EQ(vendorIn(0xAB, 0x0400, 2, 52, got), kOk);
    EXPECT_EQ(got, Bytes(52, 0x22));

    // Ranges must lie in the 1 MiB flash.
    EXPECT_EQ(vendorOut(0xAA, 0xF800, 0x000F, {0x00, 0x00, 0x08, 0x01}), kStall);
    // 0xFF800 + 0x800 is 0x100000, exactly the end of the flash; the length 0x801 above goes one
    // byte beyond it.
    EXPECT_EQ(vendorOut(0xAA, 0xF800, 0x000F, {0x00, 0x00, 0x08, 0x00}), kOk);
    EXPECT_EQ(vendorIn(0xAB, 0xFFFF, 0x000F, 2, got), kStall);
    // 0xFFFFF is the last address, so one byte can be read there but not two.
    EXPECT_EQ(vendorIn(0xAB, 0xFFFF, 0x000F, 1, got), kOk);
    // The announced length must be four bytes long.
    EXPECT_EQ(vendorOut(0xAA, 0, 0, {0, 0, 0}), kStall);

    // While the 8051 is held no firmware answers.
    ASSERT_EQ(vendorOut(0xA0, 0xE600, 0, {0x01}), kOk);
    EXPECT_TRUE(card_.cpuHeld());
    EXPECT_EQ(vendorOut(0xAA, 0, 0, {0, 0, 0, 1}), kStall);
    EXPECT_EQ(vendorIn(0xAB, 0, 0, 1, got), kStall);
    EXPECT_EQ(vendorIn(0xA1, 0, 0, 4, got), kStall);
    // Memory can still be loaded through 0xA0; the check looks at the card directly because a read
    // request would stall now.
    ASSERT_EQ(vendorOut(0xA0, 0x1000, 0, {0x01, 0x02}), kOk);
    EXPECT_EQ(card_.microcontrollerMemory(0x1000, 2), (Bytes{0x01, 0x02}));
}

// --- recording --------------------------------------------------------------------------

TEST_F(CardSim, RecordsEveryTransferInOrder)
{
    // Makes the indexes below start at the first request of this test.
    card_.clearTransfers();
    ASSERT_EQ(vendorOut(0xB1, 0, 0, {'S', 't', 'o', 'p'}), TransferStatus::Completed);
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    Bytes got;
    ASSERT_EQ(in(kReply, 8, got), TransferStatus::Completed);

    const auto records = card_.transfers();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].control);
    // A control request to the card is recorded under endpoint 0x00.
    EXPECT_EQ(records[0].endpoint, 0x00);
    EXPECT_EQ(records[0].setup.bRequest, 0xB1);
    EXPECT_EQ(records[0].requested, 4u);
    EXPECT_EQ(records[0].data, (Bytes{'S', 't', 'o', 'p'}));
    EXPECT_FALSE(records[1].control);
    EXPECT_EQ(records[1].endpoint, kCommand);
    EXPECT_EQ(records[2].endpoint, kReply);
    EXPECT_EQ(records[2].requested, 8u);
    // Eight bytes were asked for and one word came, so requested and the size of data differ;
    // register 0x10 was not written and reads as zero.
    EXPECT_EQ(records[2].data, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(records[2].status, TransferStatus::Completed);
    // The record is stamped when the transfer ends: a transfer advances the clock, and nothing has
    // moved it since the last one.
    EXPECT_EQ(records[2].timeUs, clock_.nowUs());
    EXPECT_LT(records[0].timeUs, records[1].timeUs);

    card_.setRecording(false);
    ASSERT_EQ(out(kCommand, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), TransferStatus::Completed);
    // Switching recording off adds nothing more but keeps the three records already taken.
    EXPECT_EQ(card_.transfers().size(), 3u);
}

// A program on the simulated card (no test asking) must not pay for records.
TEST_F(CardSim, RecordsNothingAfterPowerUpUntilATestAsks)
{
    // SetUp switched recording on; a second power cycle brings back the state the card starts in.
    card_.powerCycle();
    ASSERT_EQ(vendorOut(0xB1, 0, 0, {'S', 't', 'o', 'p'}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAD, 0x50, 0, {0x00, 0x12}), TransferStatus::Completed);
    ASSERT_EQ(vendorOut(0xAF, 0, 0, {0x01}), TransferStatus::Completed);
    // The three lists are separate, and each has had a request that would have added to it.
    EXPECT_TRUE(card_.transfers().empty());
    EXPECT_TRUE(card_.i2cWrites(0x50).empty());
    EXPECT_TRUE(card_.loadFpgaData().empty());
    EXPECT_EQ(card_.displayText(), "Stop") << "the card still acts";
}

// Host stacks carry at most 4096 bytes in one control data stage and refuse
// a longer one before anything is sent (libusb: MAX_CTRL_BUFFER_LENGTH; WinUSB:
// 4 KB): the card never sees it.
TEST_F(CardSim, ControlDataStagesOver4096BytesNeverReachTheCard)
{
    const Bytes image(4097, 0x3C);
    const Bytes before = card_.eeprom(0, 4097);
    // If the EEPROM already held the image, the check for an untouched EEPROM would pass without
    // proving anything.
    ASSERT_NE(before, image);
    // The refused length comes first, so that its check compares against contents no accepted
    // write has changed yet.
    for (uint16_t length : {4097, 4096}) {
        SCOPED_TRACE(length);
        card_.clearTransfers();
        // A value no outcome here produces, which shows that the count is set on failure too.
        uint32_t moved = 99;
        const TransferStatus s = vendorOut(0xA2, 0, 0, Bytes(image.begin(), image.begin() + length), &moved);
        const bool fits = length <= 4096;
        // The refusal is Failed and not Stalled, because a stall would be an answer from the card.
        EXPECT_EQ(s, fits ? TransferStatus::Completed : TransferStatus::Failed);
        EXPECT_EQ(moved, fits ? length : 0u);
        EXPECT_EQ(card_.transfers().size(), fits ? 1u : 0u);
        EXPECT_EQ(card_.eeprom(0, length), fits ? Bytes(image.begin(), image.begin() + length)
                                                : Bytes(before.begin(), before.begin() + length));
    }
    Bytes got;
    // The same limit applies to reads, though there the long data stage would come from the card.
    SetupPacket read{0xC0, 0xA2, 0, 0, 4097};
    got.assign(4097, 0);
    uint32_t moved = 99;
    card_.clearTransfers();
    EXPECT_EQ(conn_->control(read, got.data(), kTimeoutMs, moved), TransferStatus::Failed);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(card_.transfers().empty());
}

// A bulk or interrupt endpoint that answered STALL fails every transfer
// until the host clears its halt: CLEAR_FEATURE(ENDPOINT_HALT) (resetPipe),
// a port reset or SET_INTERFACE. What the card held for it is kept.
TEST_F(CardSim, AStalledEndpointStaysHaltedUntilTheHostClearsIt)
{
    const struct {
        const char* how;
        // A plain function pointer, which the lambdas convert to because they capture nothing.
        // Only resetPipe uses the endpoint; the other two clear the halt without being told which
        // one it is.
        bool (*clear)(DeviceConnection&, uint8_t);
    } clears[] = {
        {"resetPipe", [](DeviceConnection& c, uint8_t ep) { return c.resetPipe(ep); }},
        {"port reset", [](DeviceConnection& c, uint8_t) { return c.reset(); }},
        {"SET_INTERFACE", [](DeviceConnection& c, uint8_t) { return c.setAltSetting(0); }},
    };
    card_.setFpgaConfigured(true);
    card_.setFpgaRegister(0x10, 0x01020304);
    for (const auto& clear : clears) {
        SCOPED_TRACE(clear.how);
        // Queues a four-byte reply before the stall, so the end of the pass can show that it
        // outlived the halt.
        ASSERT_EQ(out(kCommand, {0, 0, 0, 0x10, 0, 0, 0, 1}), TransferStatus::Completed);
        card_.injectFault({kReply, 1, FaultKind::Stall});
        Bytes got;
        EXPECT_EQ(in(kReply, 4, got), TransferStatus::Stalled);
        EXPECT_TRUE(card_.halted(kReply));
        // The injected fault is used up by now, so this stall and the next come from the halt
        // itself, whatever length is asked.
        EXPECT_EQ(in(kReply, 4, got), TransferStatus::Stalled);
        EXPECT_EQ(in(kReply, 512, got), TransferStatus::Stalled);
        EXPECT_TRUE(got.empty());
        // Another endpoint is not halted with it.
        EXPECT_FALSE(card_.halted(kCommand));
        EXPECT_TRUE(clear.clear(*conn_, kReply));
        EXPECT_FALSE(card_.halted(kReply));
        // No new command was sent, so these bytes are the reply queued before the halt.
        EXPECT_EQ(in(kReply, 4, got), TransferStatus::Completed);
        EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    }

    // The interrupt endpoint too; clearing another endpoint does not help.
    card_.injectFault({kInterrupt, 1, FaultKind::Stall});
    Bytes got;
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Stalled);
    // A message queued during the halt does not end it, but is delivered once the right endpoint
    // is cleared.
    card_.raiseInterrupt({9, 8, 7, 6});
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Stalled);
    EXPECT_TRUE(conn_->resetPipe(kReply));
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Stalled);
    EXPECT_TRUE(conn_->resetPipe(kInterrupt));
    EXPECT_EQ(in(kInterrupt, 4, got), TransferStatus::Completed);
    EXPECT_EQ(got, (Bytes{9, 8, 7, 6}));

    // A STALL of a control request ends that request only.
    card_.injectFault({0x80, 1, FaultKind::Stall});
    Bytes byte(1);
    SetupPacket xdata{0xC0, 0xA3, 0, 0, 1};
    uint32_t moved = 0;
    EXPECT_EQ(conn_->control(xdata, byte.data(), kTimeoutMs, moved), TransferStatus::Stalled);
    // Succeeds with no clearing step in between.
    EXPECT_EQ(conn_->control(xdata, byte.data(), kTimeoutMs, moved), TransferStatus::Completed);
}

}  // namespace
