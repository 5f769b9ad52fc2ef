/*
 * Checks how a dump of PCI configuration space turns into bytes, from lspci hex text, from raw
 * binary content and from files on disk. Generated rows carry their own offset as data, so a byte
 * that lands in the wrong place shows. Dumps of real devices are checked by size, IDs and slot,
 * and malformed input by a part of the error message. A parse that fails must also leave the
 * caller's result as it was.
 */
#include "config_space.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kelendpoint::LoadedSpace;

// `count` rows from offset 0, byte i holding i & 0xff.
std::string rows(size_t count, const char* eol = "\n")
{
    std::string text;
    char buf[8];
    for (size_t row = 0; row < count; ++row) {
        // Offsets take two digits below 0x100 and three from there on: row 15 gives "f0:" and row
        // 16 gives "100:". The largest used here, row 256, gives "1000:" at most, which still fits
        // the buffer.
        std::snprintf(buf, sizeof buf, row * 16 < 0x100 ? "%02zx:" : "%03zx:", row * 16);
        text += buf;
        for (size_t i = 0; i < 16; ++i) {
            std::snprintf(buf, sizeof buf, " %02zx", (row * 16 + i) & 0xff);
            text += buf;
        }
        text += eol;
    }
    return text;
}

struct DumpCase {
    const char* file;
    size_t size;
    uint32_t ids;  // vendor | device << 16
    const char* slot;
};

class Dumps : public ::testing::TestWithParam<DumpCase> {};

// The size is asserted before any byte is indexed, so a dump that loads short stops the test
// there.
TEST_P(Dumps, LoadToTheirSize)
{
    const DumpCase& c = GetParam();
    LoadedSpace space;
    std::string error;
    ASSERT_TRUE(kelendpoint::loadSpaceFile(std::string(PCI_CONFIG_DIR) + "/" + c.file, space, error)) << error;
    ASSERT_EQ(space.bytes.size(), c.size);
    // The IDs are stored low byte first: 4d 14 26 a8 reads as 0xa826144d, vendor 144d and device
    // a826. The top byte is cast before its shift because a value such as 0xa8 << 24 does not fit
    // a signed int.
    EXPECT_EQ(space.bytes[0] | space.bytes[1] << 8 | space.bytes[2] << 16 | static_cast<uint32_t>(space.bytes[3]) << 24,
              c.ids);
    EXPECT_EQ(space.slot, c.slot);
    EXPECT_FALSE(space.binary);
}

INSTANTIATE_TEST_SUITE_P(
    PciConfig, Dumps,
    ::testing::Values(DumpCase{"01-nvme-samsung-pm174x.dump", 4096, 0xa826144d, "2e:00.0"},
                      DumpCase{"02-nic-intel-82576.dump", 4096, 0x10c98086, "01:00.0"},
                      DumpCase{"03-nic-mellanox-cx5ex-256.dump", 256, 0x101915b3, "01:00.0"},
                      DumpCase{"04-gpu-amd-fiji.dump", 4096, 0x73001002, "09:00.0"},
                      DumpCase{"05-gpu-nvidia-gp108m.dump", 4096, 0x1d1010de, "02:00.0"},
                      DumpCase{"06-bridge-intel-x58-rootport.dump", 4096, 0x34088086, "00:01.0"},
                      DumpCase{"07-switch-plx-pex8796.dump", 4096, 0x879610b5, "07:00.0"},
                      DumpCase{"08-usb-ti-tusb73x0-xhci.dump", 4096, 0x8241104c, "0002:01:00.0"},
                      DumpCase{"09-usb-intel-ich10-uhci-256.dump", 256, 0x3a348086, "00:1d.0"},
                      DumpCase{"10-cardbus-o2micro-oz711sp1-256.dump", 256, 0x71361217, "1c:03.0"}));

TEST(SpaceText, LastRowOfTheNicDumpLandsAtItsOffset)
{
    // 09's last row holds 86 0f at 0xf8 (the UHCI's FLR capability bytes).
    LoadedSpace space;
    std::string error;
    ASSERT_TRUE(kelendpoint::loadSpaceFile(std::string(PCI_CONFIG_DIR) + "/09-usb-intel-ich10-uhci-256.dump", space,
                                           error));
    EXPECT_EQ(space.bytes[0xf8], 0x86);
    EXPECT_EQ(space.bytes[0xf9], 0x0f);
    EXPECT_EQ(space.bytes[0xff], 0x00);
}

TEST(SpaceText, DecodedTextOfVerboseLspciIsSkipped)
{
    // The decoded lines are all indented with tabs, while the device line and the rows start in
    // the first column. Text in the first column that is neither is an error, as the StrayText
    // case below shows.
    const std::string text = "0000:03:00.0 Ethernet controller: Some NIC (rev 01)\n"
                             "\tSubsystem: Someone Device 0001\n"
                             "\tControl: I/O- Mem+ BusMaster+ SpecCycle- MemWINV-\n"
                             "\tCapabilities: [40] Power Management version 3\n"
                             "\t\tFlags: PMEClk- DSI- D1- D2- AuxCurrent=0mA\n"
                             "\tKernel driver in use: igb\n" +
                             rows(16);
    LoadedSpace space;
    std::string error;
    ASSERT_TRUE(kelendpoint::parseSpaceText(text, space, error)) << error;
    EXPECT_EQ(space.slot, "0000:03:00.0");
    ASSERT_EQ(space.bytes.size(), 256u);
    EXPECT_EQ(space.bytes[0x00], 0x00);
    EXPECT_EQ(space.bytes[0x41], 0x41);
    EXPECT_EQ(space.bytes[0xff], 0xff);
}

TEST(SpaceText, OnlyTheFirstDeviceCounts)
{
    // The second device is cut short: it would be an error on its own.
    const std::string text = "00:1f.0 ISA bridge: A\n" + rows(16) + "\n00:1f.3 Audio: B\n00: 11 22\n";
    LoadedSpace space;
    std::string error;
    ASSERT_TRUE(kelendpoint::parseSpaceText(text, space, error)) << error;
    EXPECT_EQ(space.slot, "00:1f.0");
    EXPECT_EQ(space.bytes.size(), 256u);

    // Without the empty line the next device line ends the first device too.
    const std::string joined = "00:1f.0 ISA bridge: A\n" + rows(16) + "00:1f.3 Audio: B\n00: 11 22\n";
    // The same space is filled a second time, so 256 bytes also shows that the earlier result is
    // replaced and not added to.
    ASSERT_TRUE(kelendpoint::parseSpaceText(joined, space, error)) << error;
    EXPECT_EQ(space.bytes.size(), 256u);
}

TEST(SpaceText, RowsWithoutDeviceLineAndWithCrLf)
{
    LoadedSpace space;
    std::string error;
    // 256 rows of 16 bytes make the full 4096, crossing from two-digit to three-digit offsets at
    // row 16. The carriage return must not be taken as part of the last byte of a row.
    ASSERT_TRUE(kelendpoint::parseSpaceText(rows(256, "\r\n"), space, error)) << error;
    EXPECT_EQ(space.slot, "");
    ASSERT_EQ(space.bytes.size(), 4096u);
    EXPECT_EQ(space.bytes[0x100], 0x00);
    EXPECT_EQ(space.bytes[0xfff], 0xff);
}

TEST(SpaceFile, RawBinariesOf256And4096Bytes)
{
    for (size_t size : {size_t{256}, size_t{4096}}) {
        std::vector<uint8_t> content(size);
        // As 7 is odd, each run of 256 bytes holds every byte value once, including zero and the
        // line end characters, so the content cannot be mistaken for text rows.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7);
        LoadedSpace space;
        std::string error;
        ASSERT_TRUE(kelendpoint::parseSpaceFile(content, space, error)) << error;
        EXPECT_TRUE(space.binary);
        EXPECT_EQ(space.bytes, content);
    }
}

struct BadInput {
    const char* name;
    std::string text;
    const char* error;  // expected part of the message
};

class Malformed : public ::testing::TestWithParam<BadInput> {};

TEST_P(Malformed, GivesAClearError)
{
    const BadInput& c = GetParam();
    LoadedSpace space;
    // Several inputs have good rows before the bad one, so a parser that filled the result as it
    // went would be caught by the slot or by the bytes.
    space.slot = "untouched";
    std::string error;
    // Built from the string's full length, so the 300 zero bytes of BinaryOfOddSize all arrive.
    const std::vector<uint8_t> content(c.text.begin(), c.text.end());
    EXPECT_FALSE(kelendpoint::parseSpaceFile(content, space, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << "error was: " << error;
    EXPECT_EQ(space.slot, "untouched");
    EXPECT_TRUE(space.bytes.empty());
}

// One row of zero bytes at `offset`, written as lspci writes it.
std::string rowAt(size_t offset)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, offset < 0x100 ? "%02zx:" : "%03zx:", offset);
    std::string text = buf;
    for (int i = 0; i < 16; ++i) text += " 00";
    return text + "\n";
}

std::string withRow(const std::string& row) { return "01:00.0 X: Y\n" + rows(2) + row + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Inputs, Malformed,
    ::testing::Values(
        BadInput{"Empty", "", "the file is empty"},
        BadInput{"DeviceLineOnly", "01:00.0 Ethernet controller: X\n", "no configuration space rows"},
        BadInput{"ShortRow", withRow("20: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e"),
                 "line 4: row 0x20 has 15 bytes; a row has 16"},
        BadInput{"LongRow", withRow("20: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"),
                 "line 4: row 0x20 has more than 16 bytes"},
        BadInput{"BadByte", withRow("20: 00 01 02 0g 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"), "'0g' is not a hex byte"},
        BadInput{"ThreeDigitByte", withRow("20: 00 01 02 003 04 05 06 07 08 09 0a 0b 0c 0d 0e"),
                 "'003' is not a hex byte"},
        BadInput{"OddOffset", withRow("28: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"),
                 "row offset 0x28 is not a multiple of 16"},
        BadInput{"Gap", withRow("30: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"),
                 "row offset 0x30 where 0x20 was expected"},
        BadInput{"Repeated", withRow("10: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"),
                 "row offset 0x10 where 0x20 was expected"},
        BadInput{"OffsetPast4096", rows(256) + "1000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n",
                 "line 257: row offset '1000' is beyond the 4096-byte configuration space"},
        BadInput{"PastA4096ByteSpaceAfterABlankLine", rows(256) + "\n" + rowAt(0x1000),
                 "line 258: row offset '1000' is beyond the 4096-byte configuration space"},
        BadInput{"PastA256ByteSpaceAfterABlankLine", "01:00.0 X: Y\n" + rows(16) + "\n" + rowAt(0x100),
                 "the rows hold 272 bytes"},
        BadInput{"HugeOffset", withRow("123456: 00"), "'123456' is beyond the 4096-byte configuration space"},
        BadInput{"FirstSixtyFourBytesOnly", "00:02.0 VGA: X\n" + rows(4), "64 bytes; a configuration space has 256"},
        BadInput{"SeventeenRows", rows(17), "the rows hold 272 bytes"},
        BadInput{"StrayText", "01:00.0 X: Y\nhello\n" + rows(16), "line 2: neither a device line"},
        BadInput{"TwoDeviceLines", "01:00.0 X: Y\n01:00.1 X: Z\n" + rows(16), "line 2: a second device line"},
        BadInput{"BinaryOfOddSize", std::string(300, '\0'), "a binary file of 300 bytes"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(SpaceFile, MissingFileNamesTheReason)
{
    LoadedSpace space;
    std::string error;
    EXPECT_FALSE(kelendpoint::loadSpaceFile("/nonexistent/space.dump", space, error));
    // The whole message is compared: it is the system's text for the error, without the path.
    EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
