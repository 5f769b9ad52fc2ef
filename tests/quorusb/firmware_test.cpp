/*
 * Runs the device class against a simulated USB card and checks both ends: the control requests
 * the card recorded, and the state left in its memory, flash and EEPROM. Each test starts with an
 * open connection and an empty transfer record, then makes one or more device calls and compares
 * setup fields, data bytes, result and often lastError. The tests build on each other's ground:
 * loading a program into the 8051, writing and reading flash, then an update that chains loader,
 * EEPROM and flash, and last the version reads. Faults injected into the card show where a
 * sequence stops. Across the tests, 5 is the result on a closed connection and 6 the result of a
 * transfer that failed or moved short.
 */
#include "last_error.h"
#include "sim_card_test.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

using quortest::Bytes;

namespace {

// Values of bmRequestType: 0x40 is a vendor request to the device, 0xC0 a vendor request from it.
// The top bit gives the direction, as do the 0x00 and 0x80 passed to injectFault.
constexpr uint8_t kOut = 0x40, kIn = 0xC0;

// Fixture that owns the device under test, next to the simulated card from its base. The helpers
// that take a text called what use EXPECT checks, so a mismatch names its case and the test goes
// on.
class Firmware : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        // The base comes first, because opening the device needs the card in place. The record is
        // cleared last, so that sent[0] is the first request of the call under test and not one
        // made by open.
        SimCardTest::SetUp();
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
    }

    // Back to a card fresh from power-up; the connection stays open.
    void fresh()
    {
        // The table tests call this at the start of a case, since an earlier case may have left
        // the 8051 held or bytes in its memory.
        card().powerCycle();
        card().setRecording(true);
    }

    // The text in a buffer of exactly its length, so a read past it shows
    // under the address sanitizer.
    int32_t run(const std::string& text)
    {
        // The copy drops the string's terminating NUL, so a parser that relies on it reads past
        // the buffer. An empty text goes in as a null pointer with length 0, which the loader
        // accepts; a null pointer with a length above 0 is refused.
        const Bytes exact(text.begin(), text.end());
        return device.runFirmware(exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size()));
    }

    // Test data that depends on position: seed 3 gives 3, 16, 29 and so on, modulo 256. As 13 is
    // odd, all 256 byte values come up before the sequence repeats, so a shift by a few bytes
    // shows.
    static Bytes pattern(size_t n, uint8_t seed)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
        return b;
    }

    static void expectRequest(const cardsim::RecordedTransfer& t, uint8_t type, uint8_t request, uint16_t value,
                              uint16_t index, uint16_t length, const std::string& what)
    {
        EXPECT_EQ(t.setup.bmRequestType, type) << what;
        EXPECT_EQ(t.setup.bRequest, request) << what;
        EXPECT_EQ(t.setup.wValue, value) << what;
        EXPECT_EQ(t.setup.wIndex, index) << what;
        EXPECT_EQ(t.setup.wLength, length) << what;
    }

    // A hold or release is a one-byte 0xA0 write to address 0xE600, the CPUCS register, with the
    // address in wValue. Data 1 stops the 8051 and 0 lets it run. Loading a record uses the same
    // request, so only the address tells the two apart.
    static void expectCpucs(const cardsim::RecordedTransfer& t, uint8_t hold, const std::string& what)
    {
        expectRequest(t, kOut, 0xA0, 0xE600, 0, 1, what);
        EXPECT_EQ(t.data, Bytes{hold}) << what;
    }

    // The using-declarations make progFlash and resetFX2 public here, so tests can call these
    // steps directly and not just through the calls built on them.
    class Device : public CQuorUSBDevice {
    public:
        using CQuorUSBDevice::progFlash;
        using CQuorUSBDevice::resetFX2;
    } device;
};

// --- loading a program --------------------------------------------------------

const std::string kSixteen0 = ":10000000000102030405060708090A0B0C0D0E0F78\n";
// A record is a colon, then in hex the byte count, a 16-bit address, the type, the data and a
// checksum. This one has count 0x10, address 0x0010, type 00 and the data bytes 0x10 to 0x1F.
const std::string kSixteen1 = ":10001000101112131415161718191A1B1C1D1E1F68\n";
const std::string kEndOfFile = ":00000001FF\n";
// Count 0x11 is 17, followed by all 17 data bytes (34 digits) and a checksum field. The record is
// complete, so it is the count above 16 that gets it refused.
const std::string kSeventeen = ":11002000" + std::string(34, 'A') + "00\n";

// One expected 0xA0 request: the address goes into wValue and the size of data into wLength. Empty
// data still stands for a request, one with length 0.
struct Load {
    uint16_t address;
    Bytes data;
};

// A result of 0 also means that a release is expected after the loads. With another result the
// loads are those sent before the refusal, and the 8051 stays held.
struct LoaderCase {
    const char* what;
    std::string text;
    int32_t result;
    std::vector<Load> loads;  // the 0xA0 requests between hold and release (or the failure)
};

// Builds the data of the 16-byte records above: counting(0x10, 16) gives 0x10 to 0x1F, the bytes
// of the second one.
Bytes counting(uint8_t from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Records are sent as they are parsed, so a bad record does not take back earlier ones: with a
// count of 17 in second place, the first record is already on the card. The checksum is not
// compared: for 03 00 00 00 02 03 6E it would be 8A, yet the record ending in FF loads. An
// end-of-file record does not stop the parsing, but a NUL does; it is appended as a char, because
// inside a literal it would cut the string short. The table is built from the strings above, which
// must stay defined before it.
const LoaderCase kLoaderCases[] = {
    {"16-byte records and an end-of-file record", kSixteen0 + kSixteen1 + kEndOfFile, 0,
     {{0x0000, counting(0x00, 16)}, {0x0010, counting(0x10, 16)}}},
    {"a wrong checksum is loaded all the same", ":0300000002036EFF\n", 0, {{0x0000, {0x02, 0x03, 0x6E}}}},
    {"records after an end-of-file record", kEndOfFile + ":02001000AABB00\n", 0, {{0x0010, {0xAA, 0xBB}}}},
    {"a data record of count 0 sends no data", ":00123400BA\n", 0, {{0x1234, {}}}},
    {"other record types are skipped", ":020000040000FA\n:0400000300000000F9\n:01000500EE00\n", 0,
     {{0x0005, {0xEE}}}},
    {"lower-case digits, no line ends, empty pieces", "::01000000ab00:01000100cd00:", 0,
     {{0x0000, {0xAB}}, {0x0001, {0xCD}}}},
    {"comment lines before and between records, with colons in them",
     "# $Id: a.hex,v 1.1 2002/04/12 00:23:28 someone $\n#\n:01000000AA00\n# note: x\n:01000100BB00\n", 0,
     {{0x0000, {0xAA}}, {0x0001, {0xBB}}}},
    {"text before the first mark is no record", "firmware for the card\r\n:01E00000AA00\r\n", 0,
     {{0xE000, {0xAA}}}},
    {"a NUL ends the text", std::string(":01000000AA00\n") + '\0' + ":01000100BB00\n", 0, {{0x0000, {0xAA}}}},
    {"an empty text", "", 0, {}},
    {"a count of 17", kSixteen0 + kSeventeen + kSixteen1, 1, {{0x0000, counting(0x00, 16)}}},
    {"a count of 32", kSixteen0 + ":20000000" + std::string(64, '1') + "00\n", 1, {{0x0000, counting(0x00, 16)}}},
    {"a digit that is not hex", kSixteen0 + ":0200200011G200\n", 1, {{0x0000, counting(0x00, 16)}}},
    {"a record shorter than its count before the line end", kSixteen0 + ":04002000112233\n", 1,
     {{0x0000, counting(0x00, 16)}}},
    {"a record shorter than its count before the next mark", ":02000000AA:01000100BB00", 1, {}},
    {"a record cut by the end of the text", kSixteen0 + ":0400200011", 1, {{0x0000, counting(0x00, 16)}}},
    {"a header cut by the end of the text", ":010000", 1, {}},
    {"a mark in text that is no record", "version: 2\n:01000000AA00\n", 1, {}},
};

TEST_F(Firmware, LoaderTextOnTheWire)
{
    for (const auto& c : kLoaderCases) {
        fresh();
        EXPECT_EQ(run(c.text), c.result) << c.what;

        const auto sent = card().transfers();
        const bool released = c.result == 0;
        // Hold, loads and, on success, release: two good records make 4 transfers, while one good
        // record followed by a refused one makes 2. This is an ASSERT because the code below
        // indexes into sent.
        ASSERT_EQ(sent.size(), 1 + c.loads.size() + (released ? 1 : 0)) << c.what;
        expectCpucs(sent.front(), 1, c.what);
        for (size_t i = 0; i < c.loads.size(); ++i) {
            const auto& t = sent[1 + i];
            expectRequest(t, kOut, 0xA0, c.loads[i].address, 0, static_cast<uint16_t>(c.loads[i].data.size()),
                          c.what);
            EXPECT_EQ(t.data, c.loads[i].data) << c.what;
            // The request alone does not prove the bytes arrived, so the 8051's memory is read
            // back at the record's address too.
            EXPECT_EQ(card().microcontrollerMemory(c.loads[i].address, static_cast<uint32_t>(c.loads[i].data.size())),
                      c.loads[i].data)
                << c.what;
        }
        if (released) expectCpucs(sent.back(), 0, c.what);
        // A refused text leaves the 8051 held, so a half-loaded program never starts.
        EXPECT_EQ(card().cpuHeld(), !released) << c.what;
    }
}

TEST_F(Firmware, LengthBoundsTheText)
{
    const std::string text = ":02000000AABB00\n:01000100CC00\n";
    // Eleven characters are ":02000000AA", a header that promises two data bytes with just one of
    // them there. The single transfer counted below is the hold.
    const Bytes whole(text.begin(), text.end());
    // Cut inside the first record's data: refused before any of it is sent.
    const Bytes cut(whole.begin(), whole.begin() + 11);
    EXPECT_EQ(device.runFirmware(cut.data(), static_cast<uint32_t>(cut.size())), 1);
    EXPECT_EQ(card().transfers().size(), 1u);
    // Cut after the first record: the second is never seen.
    card().clearTransfers();
    // The first record takes 15 characters and its line end one more, so 16 is the exact cut. The
    // three transfers are hold, load and release, and the third memory byte stays 0 because
    // nothing was loaded there.
    const Bytes first(whole.begin(), whole.begin() + 16);
    EXPECT_EQ(device.runFirmware(first.data(), static_cast<uint32_t>(first.size())), 0);
    EXPECT_EQ(card().transfers().size(), 3u);
    EXPECT_EQ(card().microcontrollerMemory(0, 3), (Bytes{0xAA, 0xBB, 0x00}));

    card().clearTransfers();
    // A null pointer with a length is refused before the hold, so a running 8051 is not disturbed.
    EXPECT_EQ(device.runFirmware(nullptr, 4), 1);
    EXPECT_TRUE(card().transfers().empty());
}

// The refused second record leaves the 8051 held on purpose. The requests that its firmware would
// answer then fail with 6, and progFirmware leaves the flash at 0x4000 erased (0xFF).
TEST_F(Firmware, NothingButTheLoadIsAnsweredWhileTheCpuIsHeld)
{
    ASSERT_EQ(run(kSixteen0 + kSeventeen), 1);
    ASSERT_TRUE(card().cpuHeld());
    uint8_t version[4] = {};
    uint8_t byte = 0;
    EXPECT_EQ(device.readFirmwareVersion(version, 4), 6);
    EXPECT_EQ(device.readXDataByte(&byte, 1, 0), 6);
    EXPECT_EQ(device.progFirmware(version, 4), 6);
    EXPECT_EQ(card().flash(0x4000, 4), Bytes(4, 0xFF));
    // The chip's own request still works, and lets the 8051 run again.
    EXPECT_EQ(device.resetFX2(0), 0);
    EXPECT_FALSE(card().cpuHeld());
    EXPECT_EQ(device.readFirmwareVersion(version, 4), 0);
    // A later program loads over the failed one.
    EXPECT_EQ(run(kSixteen1), 0);
    EXPECT_FALSE(card().cpuHeld());
}

TEST_F(Firmware, ResetFx2WritesCpucs)
{
    EXPECT_EQ(device.resetFX2(1), 0);
    EXPECT_TRUE(card().cpuHeld());
    EXPECT_EQ(device.resetFX2(0), 0);
    EXPECT_FALSE(card().cpuHeld());
    const auto sent = card().transfers();
    ASSERT_EQ(sent.size(), 2u);
    expectCpucs(sent[0], 1, "hold");
    expectCpucs(sent[1], 0, "run");
}

TEST_F(Firmware, AFailedRequestEndsTheLoad)
{
    const std::string text = kSixteen0 + kSixteen1;
    // The control-out transfers of this text are 1 hold, 2 and 3 the records, 4 release. If the
    // hold itself fails, the 8051 was never stopped; after a later failure it stays held, because
    // no release is tried.
    const struct {
        const char* what;
        unsigned nth;  // the failing control-out transfer
        bool held;
    } cases[] = {{"hold", 1, false}, {"second record", 3, true}, {"release", 4, true}};
    for (const auto& c : cases) {
        fresh();
        card().injectFault({0x00, c.nth, cardsim::FaultKind::Fail});
        EXPECT_EQ(run(text), 6) << c.what;
        // The failed transfer is recorded as well, so a count equal to nth means that nothing was
        // sent after it.
        EXPECT_EQ(card().transfers().size(), c.nth) << c.what;
        EXPECT_EQ(card().cpuHeld(), c.held) << c.what;
    }
    fresh();
    // A transfer that moves fewer bytes than asked counts as failed, here on the first record.
    card().injectFault({0x00, 2, cardsim::FaultKind::Short});
    EXPECT_EQ(run(text), 6);
    EXPECT_EQ(card().transfers().size(), 2u);

    device.close();
    card().clearTransfers();
    EXPECT_EQ(run(text), 5);
    EXPECT_TRUE(card().transfers().empty());
}

// --- flash --------------------------------------------------------------------

TEST_F(Firmware, FlashWriteAnnouncesTheLengthThenSendsChunks)
{
    // The announcement carries the length as four bytes, high byte first: 2049 is 0x0801, so 00 00
    // 08 01. Each chunk then has its own flash address, low half in wValue and high half in
    // wIndex. From 0xF800 the second chunk starts at 0x10000, which gives wValue 0 and wIndex 1. A
    // length of 0 is still announced, with no chunk after it.
    const struct {
        const char* what;
        uint32_t address, length;
        Bytes announce;
        std::vector<std::pair<uint16_t, uint16_t>> chunks;  // wValue, wIndex
    } cases[] = {
        {"nothing", 0x4000, 0, {0, 0, 0, 0}, {}},
        {"one byte more than a chunk", 0x4000, 2049, {0, 0, 0x08, 0x01}, {{0x4000, 0}, {0x4800, 0}}},
        {"two whole chunks", 0x4000, 4096, {0, 0, 0x10, 0x00}, {{0x4000, 0}, {0x4800, 0}}},
        {"across 64 KiB", 0xF800, 4000, {0, 0, 0x0F, 0xA0}, {{0xF800, 0}, {0x0000, 1}}},
        {"high in the flash", 0x000A1234, 100, {0, 0, 0, 100}, {{0x1234, 0x000A}}},
    };
    for (const auto& c : cases) {
        fresh();
        const Bytes data = pattern(c.length, 3);
        EXPECT_EQ(device.progFlash(data.data(), c.length, c.address), 0) << c.what;
        EXPECT_EQ(quor::lastError(), 0);

        const auto sent = card().transfers();
        ASSERT_EQ(sent.size(), 1 + c.chunks.size()) << c.what;
        expectRequest(sent[0], kOut, 0xAA, static_cast<uint16_t>(c.address), static_cast<uint16_t>(c.address >> 16),
                      4, c.what);
        EXPECT_EQ(sent[0].data, c.announce) << c.what;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const auto& t = sent[1 + i];
            expectRequest(t, kOut, 0xAB, c.chunks[i].first, c.chunks[i].second, 2048, c.what);
            // The chunk's bytes: the data, and 0xFF past its end.
            const size_t from = i * 2048, n = std::min<size_t>(2048, c.length - from);
            Bytes expected(data.begin() + from, data.begin() + from + n);
            expected.resize(2048, 0xFF);
            EXPECT_EQ(t.data, expected) << c.what << " chunk " << i;
        }
        EXPECT_EQ(card().flash(c.address, c.length), data) << c.what;
        EXPECT_EQ(card().flash(c.address + c.length, 1), Bytes{0xFF}) << c.what;
    }
}

TEST_F(Firmware, FlashWriteFailures)
{
    // 5000 bytes take four control-out transfers: the announcement and chunks of 2048, 2048 and
    // 904 bytes. The second chunk is therefore transfer 3 in the short case below.
    const Bytes data = pattern(5000, 1);
    // The announcement fails: nothing else is sent.
    card().injectFault({0x00, 1, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.progFlash(data.data(), 5000, 0x4000), 6);
    EXPECT_EQ(quor::lastError(), 6);
    EXPECT_EQ(card().transfers().size(), 1u);

    // The second chunk moves short: the write ends there.
    card().clearTransfers();
    card().injectFault({0x00, 3, cardsim::FaultKind::Short});
    EXPECT_EQ(device.progFlash(data.data(), 5000, 0x4000), 6);
    EXPECT_EQ(quor::lastError(), 6);
    EXPECT_EQ(card().transfers().size(), 3u);

    // No data: announced, then 1 for the first chunk.
    card().clearTransfers();
    EXPECT_EQ(device.progFlash(nullptr, 10, 0x4000), 1);
    EXPECT_EQ(quor::lastError(), 1);
    EXPECT_EQ(card().transfers().size(), 1u);

    // A write that would wrap past the top of the flash space: nothing sent.
    card().clearTransfers();
    // 0xFFFFF800 plus 4096 exceeds 32 bits and would come round to 0x800. The range is checked
    // before the announcement, unlike the missing buffer above, which is found only after it.
    EXPECT_EQ(device.progFlash(data.data(), 4096, 0xFFFFF800u), 1);
    EXPECT_TRUE(card().transfers().empty());

    device.close();
    EXPECT_EQ(device.progFlash(data.data(), 10, 0x4000), 5);
    EXPECT_EQ(quor::lastError(), 5);
}

// progFirmware takes no address and writes at 0x4000. The write pads its last chunk to 2048 bytes,
// but the read asks for exactly the length wanted: 3000 bytes come back in one request.
TEST_F(Firmware, FirmwareImageGoesToTheFlashAt4000AndReadsBack)
{
    const Bytes image = pattern(3000, 7);
    EXPECT_EQ(device.progFirmware(image.data(), 3000), 0);
    auto sent = card().transfers();
    ASSERT_EQ(sent.size(), 3u);
    expectRequest(sent[0], kOut, 0xAA, 0x4000, 0, 4, "announce");
    EXPECT_EQ(sent[0].data, (Bytes{0x00, 0x00, 0x0B, 0xB8}));

    card().clearTransfers();
    Bytes back(3000);
    EXPECT_EQ(device.readFlash(back.data(), 3000, 0x4000), 0);
    EXPECT_EQ(back, image);
    sent = card().transfers();
    ASSERT_EQ(sent.size(), 1u);
    expectRequest(sent[0], kIn, 0xAB, 0x4000, 0, 3000, "read");

    // The bytes are put straight into the card's flash, so this checks the read and its split
    // address without relying on a write.
    card().setFlash(0x000B0010, {1, 2, 3});
    card().clearTransfers();
    uint8_t three[3] = {};
    EXPECT_EQ(device.readFlash(three, 3, 0x000B0010), 0);
    EXPECT_EQ(Bytes(three, three + 3), (Bytes{1, 2, 3}));
    expectRequest(card().transfers().at(0), kIn, 0xAB, 0x0010, 0x000B, 3, "high read");

    // A read longer than one control transfer carries goes in pieces of
    // 4096 bytes, each at its own flash address (a 64 KiB boundary crossed).
    const Bytes far = pattern(10000, 3);
    // 10000 bytes split into 4096, 4096 and 1808. The pieces start at 0xE000, 0xF000 and 0x10000,
    // and the last needs wIndex 1.
    card().setFlash(0x0000E000, far);
    card().clearTransfers();
    Bytes farBack(10000);
    EXPECT_EQ(device.readFlash(farBack.data(), 10000, 0x0000E000), 0);
    EXPECT_EQ(farBack, far);
    sent = card().transfers();
    ASSERT_EQ(sent.size(), 3u);
    expectRequest(sent[0], kIn, 0xAB, 0xE000, 0x0000, 4096, "first piece");
    expectRequest(sent[1], kIn, 0xAB, 0xF000, 0x0000, 4096, "second piece");
    expectRequest(sent[2], kIn, 0xAB, 0x0000, 0x0001, 1808, "third piece");
    card().clearTransfers();
    card().injectFault({0x80, 2, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.readFlash(farBack.data(), 10000, 0x0000E000), 6);
    EXPECT_EQ(quor::lastError(), 6);
    EXPECT_EQ(card().transfers().size(), 2u);
    // The nth transfer is counted from the moment of injection, so 1 means the next read, whatever
    // was sent before.
    card().injectFault({0x80, 1, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.readFlash(three, 3, 0), 6);
    EXPECT_EQ(quor::lastError(), 6);
}

// --- update -------------------------------------------------------------------

const std::string kLoader = ":02010000AABB00\n:00000001FF\n";

// The order matters: the loader must be running before the EEPROM and flash writes, since a held
// 8051 answers neither. The seven transfers are hold, one loader record, run, one EEPROM write,
// the announcement and two chunks, as 2100 bytes are 2048 plus 52.
TEST_F(Firmware, UpdateRunsTheLoaderThenWritesEepromAndFlash)
{
    const Bytes eeprom = pattern(300, 5), flash = pattern(2100, 9);
    const Bytes loader(kLoader.begin(), kLoader.end());
    EXPECT_EQ(device.updateFirmware(eeprom.data(), 300, loader.data(), static_cast<uint32_t>(loader.size()),
                                    flash.data(), 2100),
              0);
    EXPECT_EQ(quor::lastError(), 0);
    const auto sent = card().transfers();
    ASSERT_EQ(sent.size(), 7u);
    expectCpucs(sent[0], 1, "hold");
    expectRequest(sent[1], kOut, 0xA0, 0x0100, 0, 2, "loader record");
    expectCpucs(sent[2], 0, "run");
    expectRequest(sent[3], kOut, 0xA2, 0, 0, 300, "eeprom");
    EXPECT_EQ(sent[3].data, eeprom);
    expectRequest(sent[4], kOut, 0xAA, 0x4000, 0, 4, "announce");
    expectRequest(sent[5], kOut, 0xAB, 0x4000, 0, 2048, "chunk 0");
    expectRequest(sent[6], kOut, 0xAB, 0x4800, 0, 2048, "chunk 1");
    EXPECT_EQ(card().eeprom(0, 300), eeprom);
    EXPECT_EQ(card().flash(0x4000, 2100), flash);
    EXPECT_EQ(card().microcontrollerMemory(0x0100, 2), (Bytes{0xAA, 0xBB}));
}

// A typical EEPROM image is longer than one control transfer carries (4096
// bytes): it goes as consecutive pieces, each at its own address.
TEST_F(Firmware, UpdateSendsALongEepromImageInPiecesOfAtMost4096Bytes)
{
    // 9000 bytes make pieces of 4096, 4096 and 808. 65536 is the longest image accepted: its 16th
    // piece starts at 61440 (0xF000), so each start still fits the 16-bit wValue.
    const struct {
        uint32_t length;
        unsigned pieces;
    } cases[] = {{16384, 4}, {9000, 3}, {65536, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        card().clearTransfers();
        const Bytes eeprom = pattern(c.length, 2), flash = pattern(16, 4);
        const Bytes loader(kLoader.begin(), kLoader.end());
        EXPECT_EQ(device.updateFirmware(eeprom.data(), c.length, loader.data(), static_cast<uint32_t>(loader.size()),
                                        flash.data(), 16),
                  0);
        const auto sent = card().transfers();
        // Three transfers for the loader, then the EEPROM pieces, then the announcement and a
        // single chunk for the 16 flash bytes: 9 in all for an image of 16384 bytes.
        ASSERT_EQ(sent.size(), 3 + c.pieces + 2);
        for (unsigned i = 0; i < c.pieces; ++i) {
            const uint32_t at = 4096 * i;
            const uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(4096, c.length - at));
            expectRequest(sent[3 + i], kOut, 0xA2, static_cast<uint16_t>(at), 0, length, "eeprom piece");
        }
        expectRequest(sent[3 + c.pieces], kOut, 0xAA, 0x4000, 0, 4, "announce");
        EXPECT_EQ(card().eeprom(0, c.length), eeprom);
    }
}

TEST_F(Firmware, TheFirstFailingUpdateStepEndsIt)
{
    const Bytes big(65537, 0x11), flash = pattern(100, 4);
    const std::string badLoader = kSeventeen;
    // With this loader and a 10-byte EEPROM image, the control-out transfers are 1 hold, 2 loader
    // record, 3 run, 4 EEPROM, 5 announcement, 6 flash chunk. failOut picks the step from that
    // list. The refused loader and the image of 65537 bytes need no fault, as they are turned down
    // with 1.
    const struct {
        const char* what;
        std::string loader;
        uint32_t eepromLength;
        unsigned failOut;  // nth control-out transfer that fails; 0 none
        int32_t result;
        uint8_t lastRequest;   // the last request code sent
        bool eepromWritten;
    } cases[] = {
        {"loader refused", badLoader, 10, 0, 1, 0xA0, false},
        {"loader load fails", kLoader, 10, 2, 6, 0xA0, false},
        {"EEPROM image of 65537 bytes", kLoader, 65537, 0, 1, 0xA0, false},
        {"EEPROM write fails", kLoader, 10, 4, 6, 0xA2, false},
        {"flash announcement fails", kLoader, 10, 5, 6, 0xAA, true},
        {"flash chunk fails", kLoader, 10, 6, 6, 0xAB, true},
    };
    for (const auto& c : cases) {
        fresh();
        if (c.failOut) card().injectFault({0x00, c.failOut, cardsim::FaultKind::Fail});
        const Bytes loader(c.loader.begin(), c.loader.end());
        EXPECT_EQ(device.updateFirmware(big.data(), c.eepromLength, loader.data(),
                                        static_cast<uint32_t>(loader.size()), flash.data(), 100),
                  c.result)
            << c.what;
        EXPECT_EQ(quor::lastError(), c.result) << c.what;
        const auto sent = card().transfers();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().setup.bRequest, c.lastRequest) << c.what;
        // Ten bytes are enough to tell whether the EEPROM step ran: 0x11 comes from the image and
        // 0xFF is erased. The flash stays erased in each case, even when its own chunk is the
        // transfer that fails.
        EXPECT_EQ(card().eeprom(0, 10), c.eepromWritten ? Bytes(10, 0x11) : Bytes(10, 0xFF)) << c.what;
        EXPECT_EQ(card().flash(0x4000, 100), Bytes(100, 0xFF)) << c.what;
    }
    // The 65537-byte image fails after the loader already runs.
    fresh();
    const Bytes loader(kLoader.begin(), kLoader.end());
    EXPECT_EQ(device.updateFirmware(big.data(), 65537, loader.data(), static_cast<uint32_t>(loader.size()),
                                    flash.data(), 100),
              1);
    EXPECT_FALSE(card().cpuHeld());
    EXPECT_EQ(card().microcontrollerMemory(0x0100, 2), (Bytes{0xAA, 0xBB}));
}

// --- versions -----------------------------------------------------------------

TEST_F(Firmware, VersionIsReadBigEndianAndGivenInHostOrder)
{
    card().settings().firmwareVersion = 0x01020304;
    uint8_t bytes[4] = {};
    EXPECT_EQ(device.readFirmwareVersion(bytes, 4), 0);
    EXPECT_EQ(quor::lastError(), 0);
    uint32_t word;
    // Copying the bytes into a word reads them in the host's own order, so the check holds on
    // either kind of machine. The recorded transfer below shows the order on the wire, high byte
    // first.
    std::memcpy(&word, bytes, 4);
    EXPECT_EQ(word, 0x01020304u);
    const auto sent = card().transfers();
    ASSERT_EQ(sent.size(), 1u);
    expectRequest(sent[0], kIn, 0xA1, 0, 0, 4, "version");
    EXPECT_EQ(sent[0].data, (Bytes{0x01, 0x02, 0x03, 0x04}));

    card().clearTransfers();
    // Only a length of exactly 4 is accepted, and a wrong one is refused without a request.
    for (uint32_t length : {0u, 3u, 5u}) EXPECT_EQ(device.readFirmwareVersion(bytes, length), 1) << length;
    EXPECT_EQ(device.readFirmwareVersion(nullptr, 4), 1);
    EXPECT_EQ(quor::lastError(), 1);
    EXPECT_TRUE(card().transfers().empty());

    // A failed read leaves the caller's bytes alone.
    card().injectFault({0x80, 1, cardsim::FaultKind::Fail});
    uint8_t kept[4] = {9, 8, 7, 6};
    EXPECT_EQ(device.readFirmwareVersion(kept, 4), 6);
    EXPECT_EQ(quor::lastError(), 6);
    EXPECT_EQ(Bytes(kept, kept + 4), (Bytes{9, 8, 7, 6}));
}

// A missing buffer of the right length is the request's to find, and the
// request looks at the connection first: 5 when closed, 1 when open, each
// left in lastError.
TEST_F(Firmware, VersionWithoutBufferGetsTheRequestsResultInLastError)
{
    // The closed case comes first, as SetUp left the device open; the second case opens it again.
    const struct {
        bool open;
        int32_t expected;
    } cases[] = {{false, 5}, {true, 1}};
    for (const auto& c : cases) {
        if (!c.open) device.close();
        else ASSERT_TRUE(device.open(0));
        card().clearTransfers();
        // Resetting the stored value keeps a result from an earlier call from passing for the one
        // expected here.
        quor::recordLastError(0);
        EXPECT_EQ(device.readFirmwareVersion(nullptr, 4), c.expected) << "open " << c.open;
        EXPECT_EQ(quor::lastError(), c.expected) << "open " << c.open;
        EXPECT_TRUE(card().transfers().empty()) << "open " << c.open;
    }
}

TEST_F(Firmware, VersionCheckComparesTheImageHeader)
{
    card().settings().firmwareVersion = 0x01000200;
    // The header is the four bytes 12 34 55 AA and then the version, high byte first: 01 00 02 00
    // is 0x01000200. Bytes after these eight are ignored. The versions are compared for equality
    // only, so an older and a newer file both give 9. A short or wrong header gives 2 before the
    // card is asked.
    const struct {
        const char* what;
        Bytes file;
        int32_t result;
        bool sends;
    } cases[] = {
        {"same version", {0x12, 0x34, 0x55, 0xAA, 0x01, 0x00, 0x02, 0x00, 0xEE}, 0, true},
        {"older file", {0x12, 0x34, 0x55, 0xAA, 0x01, 0x00, 0x01, 0xFF}, 9, true},
        {"newer file", {0x12, 0x34, 0x55, 0xAA, 0x01, 0x00, 0x02, 0x01}, 9, true},
        {"highest bit differs", {0x12, 0x34, 0x55, 0xAA, 0x81, 0x00, 0x02, 0x00}, 9, true},
        {"bad magic", {0x12, 0x34, 0x55, 0xAB, 0x01, 0x00, 0x02, 0x00}, 2, false},
        {"magic byte-swapped", {0xAA, 0x55, 0x34, 0x12, 0x01, 0x00, 0x02, 0x00}, 2, false},
        {"shorter than the header", {0x12, 0x34, 0x55, 0xAA, 0x01, 0x00, 0x02}, 2, false},
        {"empty", {}, 2, false},
    };
    for (const auto& c : cases) {
        card().clearTransfers();
        // An empty vector may hand out a null pointer, and null gives 1. The address of a real
        // byte makes sure that the length of 0 is what gets refused, with 2.
        const uint8_t none = 0;
        EXPECT_EQ(device.checkFirmwareVersion(c.file.empty() ? &none : c.file.data(),
                                              static_cast<uint32_t>(c.file.size())),
                  c.result)
            << c.what;
        const auto sent = card().transfers();
        ASSERT_EQ(sent.size(), c.sends ? 1u : 0u) << c.what;
        if (c.sends) expectRequest(sent[0], kIn, 0xA1, 0, 0, 4, c.what);
    }
    EXPECT_EQ(device.checkFirmwareVersion(nullptr, 8), 1);

    // The header has to be valid here, or the check would end with 2 and never reach the request
    // whose failure is wanted.
    const Bytes same = {0x12, 0x34, 0x55, 0xAA, 0x01, 0x00, 0x02, 0x00};
    card().injectFault({0x80, 1, cardsim::FaultKind::Short});
    EXPECT_EQ(device.checkFirmwareVersion(same.data(), 8), 6);
    EXPECT_EQ(quor::lastError(), 6);
    device.close();
    EXPECT_EQ(device.checkFirmwareVersion(same.data(), 8), 5);
}

}  // namespace
