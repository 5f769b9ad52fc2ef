// FPGA images and configuration PROMs on the wire: images are built here byte
// by byte from the container's table, and the card's records are checked.
#include "last_error.h"
#include "sim_card_test.h"

#include <algorithm>
#include <string>

using quortest::Bytes;

namespace {

// Payload bytes for image types 2, 3 and 5. A PROM takes at most kPiece bytes (4194304) of an
// image, so type 2 fits in one PROM, while type 3 leaves 1787904 bytes for a second.
constexpr uint32_t kType2Payload = 4133376;
constexpr uint32_t kType3Payload = 5982208;
constexpr uint32_t kType5Payload = 21465258;
constexpr uint32_t kPiece = 0x400000;

// The using declarations make these members public here, so the tests can call the single steps
// directly. Nothing is overridden.
class ImageDevice : public CQuorUSBDevice {
public:
    using CQuorUSBDevice::checkFpgaImage;
    using CQuorUSBDevice::progAlteraFPGA;
    using CQuorUSBDevice::progGen2Fpga;
    using CQuorUSBDevice::progGen3Fpga;
};

// The version bytes of an image in the order they are stored from byte 12. The defaults describe a
// type 2 image of version 3.7, so image({}) is a good one; the tables fill the fields by position,
// which makes their order matter.
struct Fields {
    uint8_t major = 3, minor = 7, design = 1, nibble = 0, type = 2;
};

// A type without a payload size of its own gets 16 bytes, enough for an image that must be refused
// for its type.
uint32_t payloadOf(uint8_t type)
{
    return type == 2 ? kType2Payload : type == 3 ? kType3Payload : type == 5 ? kType5Payload : 16;
}

// An image: magic 12 34 55 AA, header length (big-endian) at 4, version
// fields at 12..16, 2 at 20, then the payload counting up from its start.
Bytes image(Fields f, uint32_t headerLength = 64)
{
    // The sum is made in size_t so that it cannot wrap in 32 bits. The header must be at least 21
    // bytes long, because byte 20 is written below.
    Bytes b(headerLength + static_cast<size_t>(payloadOf(f.type)), 0);
    const uint8_t head[] = {0x12, 0x34, 0x55, 0xAA, uint8_t(headerLength >> 24), uint8_t(headerLength >> 16),
                            uint8_t(headerLength >> 8), uint8_t(headerLength)};
    std::copy(std::begin(head), std::end(head), b.begin());
    b[12] = f.major;
    b[13] = f.minor;
    b[14] = f.design;
    b[15] = f.nibble;
    b[16] = f.type;
    b[20] = 2;
    // Counting by 7 alone would repeat every 256 bytes and make all 512-byte chunks alike. The
    // second term adds one for every 4096 bytes: offset 0 holds 0, offset 4096 holds 1.
    for (size_t i = headerLength; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i - headerLength) * 7 + ((i - headerLength) >> 12));
    return b;
}

// The offset counts from the start of the payload and not of the image. The range is not checked,
// so it must lie inside the image.
Bytes payloadSlice(const Bytes& img, uint32_t headerLength, size_t from, size_t count)
{
    return Bytes(img.begin() + headerLength + from, img.begin() + headerLength + from + count);
}

class FpgaImages : public quortest::SimCardTest {
protected:
    // Opening the device may leave transfers in the record; clearing them lets the tests count
    // from their own first request.
    void SetUp() override
    {
        SimCardTest::SetUp();
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
    }
    // Control requests of the run, as (bmRequestType, bRequest, wValue, data).
    struct Request {
        uint8_t type, code;
        uint16_t value;
        Bytes data;
        // Lets whole vectors be compared. wIndex and wLength take no part, so a test that cares
        // about them looks at the transfer itself. For a read, data is the card's answer.
        bool operator==(const Request& o) const
        {
            return type == o.type && code == o.code && value == o.value && data == o.data;
        }
    };
    // Keeps the order of sending and leaves out the bulk transfers, so chunks streamed between two
    // requests do not show here.
    std::vector<Request> controlRequests()
    {
        std::vector<Request> out;
        for (const auto& t : card().transfers())
            if (t.control) out.push_back({t.setup.bmRequestType, t.setup.bRequest, t.setup.wValue, t.data});
        return out;
    }
    unsigned countRequests(uint8_t type, uint8_t code)
    {
        unsigned n = 0;
        // Each comparison counts as 0 or 1.
        for (const auto& r : controlRequests()) n += r.type == type && r.code == code;
        return n;
    }
    ImageDevice device;
};

// ---------------------------------------------------------------------------
// The container check

TEST_F(FpgaImages, ContainerTable)
{
    // Three results are told apart: 2 when the magic is wrong or incomplete, 1 when the magic is
    // right but a field or the size is not, and 0 for a good image.
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t expected;
    };
    std::vector<Case> cases;
    cases.push_back({"type 2, header 64, 4133440 bytes", image({}), 0});
    {
        Bytes b = image({});
        b.pop_back();
        cases.push_back({"one byte less", b, 1});
        // One byte was taken off above, so two pushes make 4133441 bytes, one too many. The size
        // has to match exactly in both directions.
        b.push_back(0);
        b.push_back(0);
        cases.push_back({"one byte more", b, 1});
    }
    {
        Bytes b = image({});
        b[3] = 0xAB;
        cases.push_back({"magic 12 34 55 AB", b, 2});
    }
    {
        Bytes b = image({});
        b[20] = 1;
        cases.push_back({"byte 20 = 1", b, 1});
    }
    {
        Fields f;
        f.type = 4;
        cases.push_back({"type 4", image(f), 1});
    }
    {
        // 0xFFFFFFFF + 4133376 wraps to 4133375 in 32 bits
        Bytes b(4133375, 0);
        // The file is exactly as long as the wrapped sum, so a check that adds in 32 bits would
        // take this image as good.
        const uint8_t head[] = {0x12, 0x34, 0x55, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF};
        std::copy(std::begin(head), std::end(head), b.begin());
        b[16] = 2;
        b[20] = 2;
        cases.push_back({"header length whose sum with the size wraps", b, 1});
    }
    {
        Fields f;
        // 21 is the shortest header that still holds byte 20, the last of the fixed fields.
        f.type = 3;
        cases.push_back({"type 3, header 21", image(f, 21), 0});
    }
    cases.push_back({"empty", {}, 2});
    cases.push_back({"three bytes of the magic", {0x12, 0x34, 0x55}, 2});
    {
        Bytes b = image({});
        // Bytes 0 to 19 are there and byte 20 is not, so the check has to look at the length
        // before it reads that field.
        b.resize(20);
        cases.push_back({"magic but no room for the fixed fields", b, 1});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(device.checkFpgaImage(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected) << c.name;
        // progGen2Fpga runs the same check first and returns its code, and lastError then holds it
        // too. For a good image this call really programs the PROMs.
        EXPECT_EQ(device.progGen2Fpga(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected) << c.name;
        EXPECT_EQ(quor::lastError(), c.expected) << c.name;
        if (c.expected != 0) {
            // Called for bad images only: with a good one checkFpgaVersion would read the card,
            // and progGen3Fpga would refuse these types anyway.
            EXPECT_EQ(device.checkFpgaVersion(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected);
            EXPECT_EQ(device.progGen3Fpga(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected);
            EXPECT_TRUE(card().transfers().empty()) << c.name << ": a bad image sends nothing";
        }
        card().clearTransfers();
    }
    // A null pointer gives 1, unlike the empty image above, which gives 2.
    EXPECT_EQ(device.checkFpgaImage(nullptr, 100), 1);
}

TEST_F(FpgaImages, Type5ImageIsGood)
{
    Fields f;
    f.type = 5;
    // A header of 100 bytes instead of the usual 64, so the size check must use the length stored
    // in the image.
    const Bytes b = image(f, 100);
    EXPECT_EQ(device.checkFpgaImage(b.data(), static_cast<uint32_t>(b.size())), 0);
    EXPECT_EQ(device.checkFpgaImage(b.data(), static_cast<uint32_t>(b.size() - 1)), 1);
}

// ---------------------------------------------------------------------------
// The version compare

TEST_F(FpgaImages, VersionCompareAgainstTheRunningDesign)
{
    // The register packs the same fields as the image: 03 major, 07 minor, then 1 design, 0 nibble
    // and 02 type.
    card().settings().fpgaVersion = 0x03071002;  // 3.7, exerciser design, nibble 0, type 2
    card().setFpgaConfigured(true);
    // Only a different major or minor gives 9. A different design, nibble or type means the image
    // is not for the same kind of design and gives 1. Bytes 14 and 15 count with their low four
    // bits: 0xF1 compares as 1 and 0xA0 as 0.
    struct Case {
        const char* name;
        Fields f;
        int32_t expected;
    } cases[] = {
        {"equal", {3, 7, 1, 0, 2}, 0},
        {"minor differs", {3, 8, 1, 0, 2}, 9},
        {"major differs", {4, 7, 1, 0, 2}, 9},
        {"design nibble differs", {3, 7, 0, 0, 2}, 1},
        {"version nibble differs", {3, 7, 1, 1, 2}, 1},
        {"type differs", {3, 7, 1, 0, 3}, 1},
        {"high bits of bytes 14 and 15 ignored", {3, 7, 0xF1, 0xA0, 2}, 0},
    };
    for (const auto& c : cases) {
        card().clearTransfers();
        const Bytes b = image(c.f);
        EXPECT_EQ(device.checkFpgaVersion(b.data(), static_cast<uint32_t>(b.size())), c.expected) << c.name;
        // The outcome of the compare is only returned. lastError keeps the result of the register
        // read, which worked.
        EXPECT_EQ(quor::lastError(), 0) << c.name;
        // one single-word read of register 0
        auto commands = transfersOn(0x04);
        ASSERT_EQ(commands.size(), 1u) << c.name;
        EXPECT_EQ(commands[0].data, (Bytes{0, 0, 0, 0, 0, 0, 0, 1})) << c.name;
        EXPECT_EQ(transfersOn(0x82).size(), 1u);
    }
}

TEST_F(FpgaImages, VersionReadFailureIsReturned)
{
    card().setFpgaConfigured(true);
    const Bytes b = image({});
    // The image is good, so the check passes and the code comes from the reply to the register
    // read, the first transfer on 0x82.
    card().injectFault({0x82, 1, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.checkFpgaVersion(b.data(), static_cast<uint32_t>(b.size())), 6);
    EXPECT_EQ(quor::lastError(), 6);
    device.close();
    EXPECT_EQ(device.checkFpgaVersion(b.data(), static_cast<uint32_t>(b.size())), 5);
    EXPECT_EQ(quor::lastError(), 5);
}

// ---------------------------------------------------------------------------
// PROM erase

TEST_F(FpgaImages, EraseEndsAtTheFinalStatusOrAfterSixtyPolls)
{
    // polls is the number of the poll at which the card gives its final status. To the driver 0
    // means erased, 1 means still erasing, and any other value ends the wait with 11. When the
    // 60th poll still does not end it, the result is 10.
    struct Case {
        const char* name;
        unsigned polls;
        uint8_t status;
        int32_t expected;
        unsigned statusReads;
    } cases[] = {
        {"erased at the first poll", 1, 0, 0, 1},
        {"erased at the 60th poll", 60, 0, 0, 60},
        {"still erasing at the 60th poll", 61, 0, 10, 60},
        {"never ends", 1, 1, 10, 60},
        {"status 2 at the first poll", 1, 2, 11, 1},
        {"status 0xFF at the 7th poll", 7, 0xFF, 11, 7},
    };
    for (const auto& c : cases) {
        card().settings().promErasePolls = c.polls;
        card().settings().promEraseStatus = c.status;
        card().clearTransfers();
        const uint64_t slept = clock_.sleptMs();
        EXPECT_EQ(device.eraseProm(9), c.expected) << c.name;
        // The transfers all worked, so lastError stays 0 even where the call returns 10 or 11.
        EXPECT_EQ(quor::lastError(), 0) << c.name;
        // Every poll costs a pause of 2000 ms, also the one that ends the wait: one poll takes
        // 2000 ms, sixty take 120000.
        EXPECT_EQ(clock_.sleptMs() - slept, 2000u * c.statusReads) << c.name;
        auto sent = controlRequests();
        ASSERT_EQ(sent.size(), 1 + c.statusReads) << c.name;
        // The PROM number travels as the single data byte; wValue stays 0.
        EXPECT_EQ(sent[0], (Request{0x40, 0xB5, 0, {9}})) << c.name;
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].type, 0xC0);
            EXPECT_EQ(sent[i].code, 0xB5);
        }
        EXPECT_EQ(card().transfers().back().requested, 1u);
    }
}

TEST_F(FpgaImages, EraseTransportFailuresEndAtOnce)
{
    // Five polls, so that the faults on the second and third come while the card is still erasing.
    card().settings().promErasePolls = 5;
    struct Case {
        const char* name;
        // A fault names the endpoint, which transfer on it is hit, the kind and, for Short, how
        // many bytes are missing. One missing byte leaves a one-byte poll with nothing.
        cardsim::Fault fault;
        // The failed transfer is recorded as well: the erase request and three polls make 4.
        unsigned sent;
    } cases[] = {
        {"erase request stalls", {0x00, 1, cardsim::FaultKind::Stall}, 1},
        {"third poll fails", {0x80, 3, cardsim::FaultKind::Fail}, 4},
        {"second poll moves no byte", {0x80, 2, cardsim::FaultKind::Short, 1}, 3},
    };
    for (const auto& c : cases) {
        card().clearTransfers();
        card().injectFault(c.fault);
        EXPECT_EQ(device.eraseProm(1), 6) << c.name;
        EXPECT_EQ(quor::lastError(), 6) << c.name;
        EXPECT_EQ(card().transfers().size(), c.sent) << c.name;
    }
    device.close();
    EXPECT_EQ(device.eraseProm(1), 5);
    EXPECT_EQ(quor::lastError(), 5);
}

// ---------------------------------------------------------------------------
// PROM programming

TEST_F(FpgaImages, ProgPromStreamsChunksThenEnds)
{
    Bytes data(1000);
    // 1000 bytes are one full chunk and 488 bytes of a second, which leaves 24 bytes to fill.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    EXPECT_EQ(device.progProm(data.data(), 1000, 7), 0);
    EXPECT_EQ(quor::lastError(), 0);

    auto all = card().transfers();
    // erase, three status reads (the card's default), two chunks, the end
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0].endpoint, 0x00);
    EXPECT_EQ(all[0].setup.bRequest, 0xB5);
    EXPECT_EQ(all[0].data, Bytes{7});
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(all[i].setup.bRequest, 0xB5);
    EXPECT_EQ(all[4].endpoint, 0x08);
    EXPECT_EQ(all[4].data, Bytes(data.begin(), data.begin() + 512));
    EXPECT_EQ(all[5].endpoint, 0x08);
    Bytes last(data.begin() + 512, data.end());
    last.resize(512, 0xFF);  // the tail behind the data reads as erased
    EXPECT_EQ(all[5].data, last);
    EXPECT_EQ(all[6].endpoint, 0x00);
    EXPECT_EQ(all[6].setup.bmRequestType, 0x40);
    EXPECT_EQ(all[6].setup.bRequest, 0xB6);
    EXPECT_EQ(all[6].setup.wValue, 0);
    EXPECT_EQ(all[6].setup.wIndex, 0);
    EXPECT_EQ(all[6].data, Bytes{0});

    const auto prom = card().prom(7);
    EXPECT_TRUE(prom.ended);
    EXPECT_EQ(prom.refusedBytes, 0u);
    // The PROM receives whole chunks, so it holds 1024 bytes with the fill included.
    Bytes expected = data;
    expected.resize(1024, 0xFF);
    EXPECT_EQ(prom.data, expected);
}

TEST_F(FpgaImages, ProgPromOfNothingErasesAndEnds)
{
    card().settings().promErasePolls = 1;
    EXPECT_EQ(device.progProm(nullptr, 0, 2), 0);
    EXPECT_TRUE(transfersOn(0x08).empty());
    // Size 0 is allowed with a null pointer: erase, one poll that answers 0, and the closing
    // request, with no chunk between them.
    const std::vector<Request> expected = {{0x40, 0xB5, 0, {2}}, {0xC0, 0xB5, 0, {0}}, {0x40, 0xB6, 0, {0}}};
    EXPECT_EQ(controlRequests(), expected);
    EXPECT_TRUE(card().prom(2).ended);
}

TEST_F(FpgaImages, ProgPromStopsAtTheFirstFailedChunk)
{
    const Bytes data(4 * 512, 0x3C);
    for (auto kind : {cardsim::FaultKind::Fail, cardsim::FaultKind::Short}) {
        card().clearTransfers();
        // The last field matters for Short only: the chunk arrives with 511 of its 512 bytes,
        // which counts as a failure just as Fail does.
        card().injectFault({0x08, 2, kind, 1});
        EXPECT_EQ(device.progProm(data.data(), static_cast<uint32_t>(data.size()), 3), 6);
        EXPECT_EQ(quor::lastError(), 0) << "keeps the erase result";
        EXPECT_EQ(transfersOn(0x08).size(), 2u);
        EXPECT_EQ(card().transfers().back().endpoint, 0x08) << "nothing after the failed chunk";
        // Without the closing request the PROM is never marked as ended, which is how an
        // incomplete pass can be told from a finished one.
        EXPECT_EQ(countRequests(0x40, 0xB6), 0u);
        EXPECT_FALSE(card().prom(3).ended);
    }
}

TEST_F(FpgaImages, ProgPromFailuresBeforeAndAfterTheStream)
{
    const Bytes data(512, 1);
    // the closing request's result is returned and stored
    card().injectFault({0x00, 2, cardsim::FaultKind::Stall});
    // The erase was the first request on endpoint 0x00 and the closing one is the second. The
    // polls run on 0x80 and do not count.
    EXPECT_EQ(device.progProm(data.data(), 512, 3), 6);
    EXPECT_EQ(quor::lastError(), 6);
    EXPECT_EQ(transfersOn(0x08).size(), 1u);

    // a failed erase ends the pass before any chunk
    card().clearTransfers();
    card().settings().promEraseStatus = 2;
    EXPECT_EQ(device.progProm(data.data(), 512, 3), 11);
    // progProm stores the erase result, while eraseProm called by itself leaves lastError at 0 for
    // the same status.
    EXPECT_EQ(quor::lastError(), 11);
    EXPECT_TRUE(transfersOn(0x08).empty());
    EXPECT_EQ(countRequests(0x40, 0xB6), 0u);
    card().settings().promEraseStatus = 0;

    // no bulk 0x08 at position 4: 7 after the erase, which lastError keeps
    device.close();
    // The fourth endpoint is now 0x88, bulk but IN, so it cannot take the stream. The layout is
    // changed while the device is closed, and the next open finds it.
    card().setEndpointLayout({{0x82, 2, 512, 0}, {0x04, 2, 512, 0}, {0x81, 3, 64, 1}, {0x88, 2, 512, 0}});
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    EXPECT_EQ(device.progProm(data.data(), 512, 3), 7);
    EXPECT_EQ(quor::lastError(), 0);
    EXPECT_EQ(countRequests(0x40, 0xB5), 1u);
    EXPECT_TRUE(transfersOn(0x08).empty());

    // not open: 5 from the erase request, before the endpoint check
    device.close();
    card().clearTransfers();
    EXPECT_EQ(device.progProm(data.data(), 512, 3), 5);
    EXPECT_EQ(quor::lastError(), 5);
    EXPECT_TRUE(card().transfers().empty());

    // The device is still closed, yet the result is 1 and not 5: a null pointer with a size is
    // refused before the connection matters.
    EXPECT_EQ(device.progProm(nullptr, 512, 3), 1);
}

// ---------------------------------------------------------------------------
// Gen2 images into the PROMs

TEST_F(FpgaImages, Gen2ImagesGoToConsecutivePromsInPieces)
{
    // These images make many thousands of chunks. The PROM contents are checked instead of the
    // single transfers, so no record is needed.
    card().setRecording(false);
    struct Case {
        // The first PROM has the number of the image type, and a second piece goes to the next
        // one. Type 5 is split like type 3, so the first 5982208 bytes of its payload are expected
        // in PROMs 5 and 6.
        uint8_t type;
        std::vector<std::pair<uint8_t, std::pair<size_t, size_t>>> proms;  // PROM, (offset, bytes)
    } cases[] = {
        {2, {{2, {0, kType2Payload}}}},
        {3, {{3, {0, kPiece}}, {4, {kPiece, kType3Payload - kPiece}}}},
        {5, {{5, {0, kPiece}}, {6, {kPiece, kType3Payload - kPiece}}}},
    };
    for (const auto& c : cases) {
        Fields f;
        f.type = c.type;
        // With a header of 96 bytes, a payload start fixed at 64 would show in the PROMs.
        const Bytes b = image(f, 96);
        EXPECT_EQ(device.progGen2Fpga(b.data(), static_cast<uint32_t>(b.size())), 0);
        EXPECT_EQ(quor::lastError(), 0);
        for (const auto& [number, range] : c.proms) {
            const auto prom = card().prom(number);
            EXPECT_EQ(prom.erases, 1u) << int(number);
            EXPECT_TRUE(prom.ended) << int(number);
            EXPECT_EQ(prom.refusedBytes, 0u);
            // Compared with == inside EXPECT_TRUE, so a mismatch does not print megabytes of PROM
            // data.
            EXPECT_TRUE(prom.data == payloadSlice(b, 96, range.first, range.second)) << "PROM " << int(number);
        }
    }
    EXPECT_EQ(card().prom(7).erases, 0u);
}

TEST_F(FpgaImages, Gen2TypeThreeOnTheWire)
{
    Fields f;
    f.type = 3;
    const Bytes b = image(f);
    EXPECT_EQ(device.progGen2Fpga(b.data(), static_cast<uint32_t>(b.size())), 0);
    // PROM 3: erase, polls, 8192 chunks, end; then PROM 4: 3492 chunks
    auto all = card().transfers();
    // Shortens more than eleven thousand records to a few words: each run of chunks becomes one
    // entry with its count.
    std::vector<std::string> shape;
    size_t chunks = 0;
    for (const auto& t : all) {
        if (t.endpoint == 0x08) {
            ASSERT_EQ(t.requested, 512u);
            ++chunks;
            continue;
        }
        // Any control request ends a run of chunks. The erase polls also have code 0xB5, but they
        // arrive on 0x80 and add no entry.
        if (chunks) shape.push_back("chunks " + std::to_string(chunks));
        chunks = 0;
        if (t.setup.bRequest == 0xB5 && t.endpoint == 0x00) shape.push_back("erase " + std::to_string(t.data.at(0)));
        if (t.setup.bRequest == 0xB6) shape.push_back("end");
    }
    const std::vector<std::string> expected = {"erase 3", "chunks 8192", "end", "erase 4", "chunks 3492", "end"};
    EXPECT_EQ(shape, expected);
    // The first piece took records 0 to 8191, so this one must start with the payload byte at
    // offset 4194304.
    const auto second = transfersOn(0x08)[8192];
    EXPECT_EQ(second.data, payloadSlice(b, 64, kPiece, 512));
}

TEST_F(FpgaImages, Gen2GoesOnAfterAFailedPieceAndReturnsZero)
{
    Fields f;
    f.type = 3;
    const Bytes b = image(f);
    card().settings().promErasePolls = 1;
    // PROM 3 fails before its first chunk, while PROM 4 still gets its whole piece. The return
    // value does not show this, so the PROMs themselves are checked.
    card().injectFault({0x80, 1, cardsim::FaultKind::Fail});  // the first erase poll
    EXPECT_EQ(device.progGen2Fpga(b.data(), static_cast<uint32_t>(b.size())), 0);
    EXPECT_EQ(quor::lastError(), 0);  // the closing request of PROM 4
    EXPECT_FALSE(card().prom(3).ended);
    EXPECT_TRUE(card().prom(3).data.empty());
    EXPECT_TRUE(card().prom(4).ended);
    // 1787904 bytes are exactly 3492 chunks, so no fill is added to the size.
    EXPECT_EQ(card().prom(4).data.size(), kType3Payload - kPiece);

    // not open: every pass fails, still 0
    device.close();
    // The container check needs no connection and passes; 5 comes from the erase requests and is
    // left in lastError only.
    EXPECT_EQ(device.progGen2Fpga(b.data(), static_cast<uint32_t>(b.size())), 0);
    EXPECT_EQ(quor::lastError(), 5);
}

// ---------------------------------------------------------------------------
// Gen3 images under the CPLD's control

class Gen3Images : public FpgaImages {
protected:
    void SetUp() override
    {
        FpgaImages::SetUp();
        Fields f;
        f.type = 5;
        gen3 = image(f);
    }
    // Goes through progGen3Fpga, which takes the whole image and tries again after a failure.
    // Tests of a single attempt call progAlteraFPGA with the bare payload instead.
    int32_t load() { return device.progGen3Fpga(gen3.data(), static_cast<uint32_t>(gen3.size())); }
    // An attempt starts with a write of CPLD register 0 followed by the
    // status device's select (the sequence's last write is followed by none).
    unsigned attempts()
    {
        const auto req = controlRequests();
        unsigned n = 0;
        // The high byte of wValue is the CPLD register and the low byte its new value, so 0x0020
        // writes 0x20 to register 0. The loop stops one short of the end because each step also
        // looks at the request after it.
        for (size_t i = 0; i + 1 < req.size(); ++i)
            n += req[i].type == 0x40 && req[i].code == 0xB7 && (req[i].value >> 8) == 0 &&
                 req[i + 1].code == 0xAD && req[i + 1].value == 0x27;
        return n;
    }
    Bytes gen3;
};

TEST_F(Gen3Images, TheCpldSequenceOnTheWire)
{
    const uint64_t slept = clock_.sleptMs();
    EXPECT_EQ(load(), 0);
    EXPECT_TRUE(card().fpgaConfigured());
    EXPECT_EQ(card().cpldRegister(0), 0x20);  // power-up 0x40: bit 6 cleared, then bit 5 set
    // 300 + 1 + 1 + 300 + 1 of the sequence, 1000 + 1 of the configuration run
    EXPECT_EQ(clock_.sleptMs() - slept, 1604u);

    // The first byte of the CPLD's answer is register 0. The select writes 01 to the status device
    // before every read of it, so each status check is two requests.
    const Request cpldRead{0xC0, 0xB7, 0, {0x40, 0, 0, 0}}, select{0x40, 0xAD, 0x27, {0x01}};
    auto req = controlRequests();
    ASSERT_GE(req.size(), 11u);
    // Bit 6 is cleared first, and only then is the status device read. Its bit 2 has to follow the
    // steps: set at S1, clear at S2, set again at S3. The done-pin reply is copied from the record
    // itself, as only one bit of it matters.
    const std::vector<Request> before = {
        cpldRead,
        {0x40, 0xB7, 0x0000, {0}},
        select, {0xC0, 0xAD, 0x27, {0x40}},  // error flag clear
        select, {0xC0, 0xAD, 0x27, {0x44}},  // S1: bit 2 set
        select, {0xC0, 0xAD, 0x27, {0x40}},  // S2: bit 2 clear
        {0xC0, 0xB8, 0, req[8].data},        // done pin
        select, {0xC0, 0xAD, 0x27, {0x44}},  // S3
    };
    // The done pin is bit 7 of byte 8 in the reply.
    EXPECT_EQ(req[8].data.at(8) & 0x80, 0) << "unconfigured before the stream";
    EXPECT_EQ(std::vector<Request>(req.begin(), req.begin() + 11), before);

    // the stream, the run's own polls and set-up, then the sequence's end
    EXPECT_EQ(transfersOn(0x08).size(), 41925u);
    // The stream starts at the payload; the 64 header bytes are not sent to the FPGA.
    EXPECT_EQ(transfersOn(0x08)[0].data, payloadSlice(gen3, 64, 0, 512));
    // Bit 5 of register 0 is set only after S4 and the configured bit have both been seen. The
    // value is built from a fresh read: 0x00 becomes 0x20.
    const std::vector<Request> after = {
        select,
        {0xC0, 0xAD, 0x27, {0x45}},  // S4: bit 2 set (and configured)
        select,
        {0xC0, 0xAD, 0x27, {0x45}},  // bit 0: configured
        {0xC0, 0xB7, 0, {0x00, 0, 0, 0}},
        {0x40, 0xB7, 0x0020, {0}},
    };
    EXPECT_EQ(std::vector<Request>(req.end() - 6, req.end()), after);
    EXPECT_EQ((req.end() - 7)->code, 0xB8) << "the done-pin read before S4";
    EXPECT_EQ(attempts(), 1u);
}

TEST_F(Gen3Images, SecondLoadAfterASuccessfulOnePasses)
{
    EXPECT_EQ(load(), 0);
    // Drops the first load's records so that the attempts and chunks counted below are the
    // second's. The card's own count of configurations goes on to 2.
    card().clearTransfers();
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(card().configurations(), 2u);
    EXPECT_TRUE(card().fpgaConfigured());
    EXPECT_EQ(card().cpldRegister(0), 0x20);
    EXPECT_EQ(transfersOn(0x08).size(), 41925u);
}

TEST_F(Gen3Images, EachFailedStepGives7)
{
    struct Case {
        const char* name;
        // The number of the status read that answers wrongly, or 0 for none. The reads come in the
        // order error flag, S1, S2, S3, S4, configured bit, so 3 spoils S2.
        unsigned glitchRead;
        bool donePinNever;
        std::vector<cardsim::Fault> faults;
        // Whether the stream had gone out when the step failed. The first four status reads come
        // before it, the other two after it.
        bool streamed;
    } cases[] = {
        {"error flag set", 1, false, {}, false},
        {"S1", 2, false, {}, false},
        {"S2", 3, false, {}, false},
        {"S3", 4, false, {}, false},
        {"S4", 5, false, {}, true},
        {"configured bit clear", 6, false, {}, true},
        {"done pin never high", 0, true, {}, true},
        {"CPLD read fails", 0, false, {{0x80, 1, cardsim::FaultKind::Fail}}, false},
        {"done-pin read before the stream fails", 0, false, {{0x80, 5, cardsim::FaultKind::Fail}}, false},
        {"status device silent", 0, false, {{0x80, 3, cardsim::FaultKind::Fail}}, false},
    };
    for (const auto& c : cases) {
        // Takes the card back to its power-up state, so that a design or a CPLD value left by the
        // row before cannot decide this one.
        card().powerCycle();
        card().setRecording(true);
        card().settings().statusGlitchAtRead = c.glitchRead;
        card().settings().donePinNever = c.donePinNever;
        for (const auto& f : c.faults) card().injectFault(f);
        // Called directly because progGen3Fpga would make a second attempt and hide the 7.
        EXPECT_EQ(device.progAlteraFPGA(gen3.data() + 64, kType5Payload), 7) << c.name;
        EXPECT_EQ(!transfersOn(0x08).empty(), c.streamed) << c.name;
        // bit 5 is never set by a failed attempt
        EXPECT_EQ(countRequests(0x40, 0xB7), c.faults.empty() || c.faults[0].nth != 1 ? 1u : 0u) << c.name;
        // A failed attempt leaves bit 5 clear. The one CPLD write counted above is the clearing of
        // bit 6; it is missing only where the CPLD read before it failed and gave no value to
        // write back.
        EXPECT_EQ(card().cpldRegister(0) & 0x20, 0) << c.name;
    }
}

TEST_F(Gen3Images, FailedFinalCpldReadWritesNothing)
{
    // count the IN requests of a good run: the last is the final CPLD read
    EXPECT_EQ(device.progAlteraFPGA(gen3.data() + 64, kType5Payload), 0);
    // The good run is used to find the position of the final read, so this test needs no fixed
    // number of polls.
    const auto ins = static_cast<unsigned>(transfersOn(0x80).size());
    ASSERT_EQ(transfersOn(0x80).back().setup.bRequest, 0xB7);
    card().powerCycle();
    card().setRecording(true);
    card().injectFault({0x80, ins, cardsim::FaultKind::Fail});
    EXPECT_EQ(device.progAlteraFPGA(gen3.data() + 64, kType5Payload), 7);
    EXPECT_EQ(card().transfers().back().setup.bRequest, 0xB7);
    EXPECT_EQ(card().transfers().back().endpoint, 0x80);
    // The FPGA did configure, and the result is still 7. Register 0 is 0x00 because bit 6 was
    // cleared at the start and bit 5 was never set.
    EXPECT_TRUE(card().fpgaConfigured());
    EXPECT_EQ(card().cpldRegister(0), 0x00);
}

TEST_F(Gen3Images, ExactlyOneMoreAttemptAfterA7)
{
    // both attempts fail at S2: two attempts, no third, and still 0
    card().settings().statusGlitchAtRead = 3;
    // progGen3Fpga returns 0 even though both attempts failed, so the number of attempts and the
    // card's state tell the cases apart.
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(attempts(), 2u);
    EXPECT_EQ(quor::lastError(), 0);

    // the first attempt's done-pin read fails once: the second attempt loads
    card().powerCycle();
    card().setRecording(true);
    // The fifth read on 0x80 is the done-pin read, after the CPLD read and three status reads. The
    // fault hits that one transfer, so the second attempt runs through.
    card().injectFault({0x80, 5, cardsim::FaultKind::Fail});
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(attempts(), 2u);
    EXPECT_TRUE(card().fpgaConfigured());
    EXPECT_EQ(card().cpldRegister(0), 0x20);

    // a good first attempt needs no second
    card().powerCycle();
    card().setRecording(true);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(attempts(), 1u);
}

TEST_F(Gen3Images, Gen2ImageIsRefusedBeforeAnythingIsSent)
{
    for (uint8_t type : {2, 3}) {
        Fields f;
        f.type = type;
        const Bytes b = image(f);
        // The container itself is good for these types, as the container table shows; the 1 comes
        // from the type, which only the Gen2 path accepts.
        EXPECT_EQ(device.progGen3Fpga(b.data(), static_cast<uint32_t>(b.size())), 1);
        EXPECT_EQ(quor::lastError(), 1);
        EXPECT_TRUE(card().transfers().empty());
    }
}

}  // namespace
