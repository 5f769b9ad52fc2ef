#include "config_space.h"
#include "register_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelendpoint::RegisterModel;
using Kind = RegisterModel::BarKind;

constexpr uint8_t kAll = 0xF;
constexpr uint32_t kOnes = 0xFFFFFFFFu;
constexpr uint32_t kRomProbe = 0xFFFFF800u;

void put(std::vector<uint8_t>& s, uint32_t offset, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i) s[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> space(uint8_t headerType, size_t size = 256)
{
    std::vector<uint8_t> s(size, 0);
    put(s, 0x00, 0x12345678);
    s[0x0E] = headerType;
    return s;
}

// Writes all ones, returns what reads back, writes the original back.
uint32_t sizeAndRestore(RegisterModel& m, uint32_t offset, uint32_t probe = kOnes)
{
    const uint32_t original = m.read(offset);
    m.write(offset, kAll, probe);
    const uint32_t mask = m.read(offset);
    m.write(offset, kAll, original);
    return mask;
}

struct BarCase {
    const char* name;
    uint32_t value;
    uint32_t sizingReadsBack;
    Kind kind;
    uint64_t size;
};

class Type0Bar : public ::testing::TestWithParam<BarCase> {};

TEST_P(Type0Bar, SizingGivesTheMaskAndRestoringTheAddress)
{
    const BarCase& c = GetParam();
    auto s = space(0x00);
    put(s, 0x14, c.value);
    RegisterModel m(s);
    ASSERT_EQ(m.bars().size(), 1u);
    EXPECT_EQ(m.bars()[0].offset, 0x14u);
    EXPECT_EQ(m.bars()[0].kind, c.kind);
    EXPECT_EQ(m.bars()[0].size, c.size);
    EXPECT_EQ(sizeAndRestore(m, 0x14), c.sizingReadsBack);
    EXPECT_EQ(m.read(0x14), c.value);
    EXPECT_EQ(sizeAndRestore(m, 0x10), 0u);  // reads 0 in the dump: not implemented
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Type0Bar,
    ::testing::Values(BarCase{"Memory1MiB", 0xE0100000, 0xFFF00000, Kind::Memory32, 1u << 20},
                      BarCase{"MemoryAt0Prefetchable", 0x00000008, 0xF0000008, Kind::Memory32, 256u << 20},
                      BarCase{"MemoryAlignedPastTheCap", 0x80000000, 0xF0000000, Kind::Memory32, 256u << 20},
                      BarCase{"Memory16Bytes", 0xC0000010, 0xFFFFFFF0, Kind::Memory32, 16},
                      BarCase{"Io32Bytes", 0x00001021, 0xFFFFFFE1, Kind::Io, 32},
                      BarCase{"Io4Bytes", 0x00002085, 0xFFFFFFFD, Kind::Io, 4},
                      BarCase{"IoAt0", 0x00000001, 0xFFFFFF01, Kind::Io, 256}),
    [](const ::testing::TestParamInfo<BarCase>& info) { return std::string(info.param.name); });

TEST(RegisterModel, Bar64SizesAsAPairAndRestores)
{
    // A 64-bit prefetchable BAR at 0x0000_0800_0000_0000: the lower half's
    // address bits are 0, so it takes the largest size.
    auto s = space(0x00);
    put(s, 0x10, 0x0000000C);
    put(s, 0x14, 0x00000800);
    RegisterModel m(s);
    ASSERT_EQ(m.bars().size(), 1u);
    EXPECT_EQ(m.bars()[0].kind, Kind::Memory64);
    m.write(0x10, kAll, kOnes);
    m.write(0x14, kAll, kOnes);
    EXPECT_EQ(m.read(0x10), 0xF000000Cu);
    EXPECT_EQ(m.read(0x14), 0xFFFFFFFFu);
    m.write(0x10, kAll, 0x0000000C);
    m.write(0x14, kAll, 0x00000800);
    EXPECT_EQ(m.read(0x10), 0x0000000Cu);
    EXPECT_EQ(m.read(0x14), 0x00000800u);
}

TEST(RegisterModel, Bar64InTheLastSlotIsOnlyItsLowerHalf)
{
    // 0x28 is the CardBus CIS pointer, not the upper half of BAR 5.
    auto s = space(0x00);
    put(s, 0x24, 0xC010000C);
    put(s, 0x28, 0x12345678);
    RegisterModel m(s);
    EXPECT_EQ(sizeAndRestore(m, 0x24), 0xFFF0000Cu);
    m.write(0x28, kAll, kOnes);
    EXPECT_EQ(m.read(0x28), 0x12345678u);
}

TEST(RegisterModel, RomSizingKeepsTheEnableBitWritable)
{
    auto s = space(0x00);
    put(s, 0x30, 0xFE840000);
    RegisterModel m(s);
    ASSERT_EQ(m.bars().size(), 1u);
    EXPECT_EQ(m.bars()[0].kind, Kind::Rom);
    EXPECT_EQ(m.bars()[0].size, 256u << 10);
    EXPECT_EQ(sizeAndRestore(m, 0x30, kRomProbe), 0xFFFC0000u);
    EXPECT_EQ(sizeAndRestore(m, 0x30), 0xFFFC0001u);
    EXPECT_EQ(m.read(0x30), 0xFE840000u);
}

TEST(RegisterModel, PartialByteEnablesWriteOnlyTheirBytes)
{
    auto s = space(0x00);
    put(s, 0x10, 0xE0100000);
    put(s, 0x0C, 0x00800010);  // header type 0x80 (multi-function), latency 0, cache line 0x10
    RegisterModel m(s);
    m.write(0x10, 0x8, kOnes);
    EXPECT_EQ(m.read(0x10), 0xFF100000u);
    m.write(0x10, 0x4, kOnes);
    EXPECT_EQ(m.read(0x10), 0xFFF00000u);
    m.write(0x0C, 0x2, 0xAABBCCDD);  // the latency timer only
    EXPECT_EQ(m.read(0x0C), 0x0080CC10u);
    m.write(0x0C, 0x0, kOnes);
    EXPECT_EQ(m.read(0x0C), 0x0080CC10u);
}

TEST(RegisterModel, StatusBitsClearOnWritingOne)
{
    auto s = space(0x00);
    put(s, 0x04, 0xFFFF0000);  // every Status bit set, Command 0
    RegisterModel m(s);
    m.write(0x04, kAll, 0x00000000);
    EXPECT_EQ(m.read(0x04), 0xFFFF0000u);  // writing 0 clears nothing
    m.write(0x04, 0x3, kOnes);             // Command only: Status bytes not enabled
    EXPECT_EQ(m.read(0x04), 0xFFFF0547u);
    m.write(0x04, 0x8, 0x40000000);        // Signaled System Error alone
    EXPECT_EQ(m.read(0x04), 0xBFFF0547u);
    m.write(0x04, 0xC, kOnes);
    EXPECT_EQ(m.read(0x04), 0x06FF0547u);  // DEVSEL timing and bits 7..0 stay
}

TEST(RegisterModel, CommandTakesOnlyItsStandardBits)
{
    auto s = space(0x00);
    put(s, 0x04, 0x00100080);  // Stepping (bit 7) set by the device, capability list
    RegisterModel m(s);
    m.write(0x04, 0x3, 0x0000FFFF);
    EXPECT_EQ(m.read(0x04), 0x001005C7u);
    m.write(0x04, 0x3, 0x00000000);
    EXPECT_EQ(m.read(0x04), 0x00100080u);
}

TEST(RegisterModel, ReadOnlyRegistersIgnoreWrites)
{
    auto s = space(0x00, 4096);
    put(s, 0x08, 0x0C033002);  // class, revision
    put(s, 0x2C, 0x8241104C);  // subsystem
    put(s, 0x34, 0x00000040);  // capability pointer
    put(s, 0x3C, 0x000001FF);  // interrupt pin A, line 0xff
    put(s, 0x40, 0x7E034801);  // power management capability
    put(s, 0x100, 0x14820001); // extended capability header
    put(s, 0xFFC, 0xDEADBEEF);
    RegisterModel m(s);
    for (uint32_t off : {0x00u, 0x08u, 0x2Cu, 0x34u, 0x40u, 0x100u, 0xFFCu}) {
        const uint32_t before = m.read(off);
        m.write(off, kAll, kOnes);
        m.write(off, kAll, 0);
        EXPECT_EQ(m.read(off), before) << "offset " << off;
    }
    m.write(0x3C, kAll, 0x0000000B);
    EXPECT_EQ(m.read(0x3C), 0x0000010Bu);  // line written, pin, min grant and max latency kept
    m.write(0x0C, kAll, kOnes);
    EXPECT_EQ(m.read(0x0C), 0x0000FFFFu);  // header type and BIST kept
}

TEST(RegisterModel, BridgeRegisters)
{
    auto s = space(0x01);
    put(s, 0x10, 0xFEB00000);  // BAR 0, 1 MiB
    put(s, 0x18, 0x00010100);  // buses 0 -> 1 .. 1
    put(s, 0x1C, 0x28001010);  // secondary status: master abort, target abort signaled; I/O 16-bit
    put(s, 0x20, 0xE090E000);  // memory window
    put(s, 0x24, 0xC7F1C781);  // prefetchable window, 64-bit
    put(s, 0x28, 0x00000001);  // prefetchable base upper
    put(s, 0x38, 0xFEC00000);  // expansion ROM of a bridge
    put(s, 0x3C, 0x0012010B);  // bridge control: SERR# enable, bit 4 (VGA 16-bit decode)
    RegisterModel m(s);
    ASSERT_EQ(m.bars().size(), 2u);
    EXPECT_EQ(m.bars()[0].offset, 0x10u);
    EXPECT_EQ(m.bars()[1].offset, 0x38u);
    EXPECT_EQ(m.bars()[1].kind, Kind::Rom);

    EXPECT_EQ(sizeAndRestore(m, 0x10), 0xFFF00000u);
    EXPECT_EQ(sizeAndRestore(m, 0x38, kRomProbe), 0xFFC00000u);
    EXPECT_EQ(sizeAndRestore(m, 0x30), 0u);  // I/O upper halves: 16-bit I/O has none
    m.write(0x18, kAll, 0x40050403);
    EXPECT_EQ(m.read(0x18), 0x40050403u);
    m.write(0x1C, kAll, kOnes);
    EXPECT_EQ(m.read(0x1C), 0x0000F0F0u);
    EXPECT_EQ(sizeAndRestore(m, 0x20), 0xFFF0FFF0u);
    EXPECT_EQ(sizeAndRestore(m, 0x24), 0xFFF1FFF1u);
    EXPECT_EQ(sizeAndRestore(m, 0x28), kOnes);
    m.write(0x3C, 0xC, kOnes);
    EXPECT_EQ(m.read(0x3C), 0x005F010Bu);
}

TEST(RegisterModel, CardBusBridgeHasOneBar)
{
    auto s = space(0x02);
    put(s, 0x10, 0xFC402000);
    put(s, 0x14, 0x020000A0);  // capability pointer, secondary status
    put(s, 0x18, 0xB0201D1C);  // buses
    RegisterModel m(s);
    ASSERT_EQ(m.bars().size(), 1u);
    EXPECT_EQ(m.bars()[0].size, 8u << 10);
    EXPECT_EQ(sizeAndRestore(m, 0x10), 0xFFFFE000u);
    m.write(0x14, kAll, kOnes);
    EXPECT_EQ(m.read(0x14), 0x020000A0u);
    m.write(0x18, kAll, 0);
    EXPECT_EQ(m.read(0x18), 0xB0201D1Cu);
}

TEST(RegisterModel, FijiBarsFromItsDump)
{
    kelendpoint::LoadedSpace space;
    std::string error;
    ASSERT_TRUE(kelendpoint::loadSpaceFile(std::string(PCI_CONFIG_DIR) + "/04-gpu-amd-fiji.dump", space, error));
    RegisterModel m(space.bytes);
    ASSERT_EQ(m.bars().size(), 5u);
    const struct {
        uint32_t offset;
        Kind kind;
        uint64_t size;
    } expected[] = {{0x10, Kind::Memory64, 256u << 20},
                    {0x18, Kind::Memory64, 256u << 20},
                    {0x20, Kind::Io, 256},
                    {0x24, Kind::Memory32, 8u << 20},
                    {0x30, Kind::Rom, 256u << 10}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.bars()[i].offset, expected[i].offset) << i;
        EXPECT_EQ(m.bars()[i].kind, expected[i].kind) << i;
        EXPECT_EQ(m.bars()[i].size, expected[i].size) << i;
    }
}

// What enumeration does to every dump: size each BAR and the ROM, switch
// decoding on and off again. The space must come back byte for byte.
class DumpRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(DumpRoundTrip, SizingAndRestoringGivesBackTheDump)
{
    kelendpoint::LoadedSpace space;
    std::string error;
    ASSERT_TRUE(kelendpoint::loadSpaceFile(std::string(PCI_CONFIG_DIR) + "/" + GetParam(), space, error)) << error;
    RegisterModel m(space.bytes);
    for (const auto& bar : m.bars()) {
        const bool rom = bar.kind == Kind::Rom;
        const uint32_t mask = sizeAndRestore(m, bar.offset, rom ? kRomProbe : kOnes);
        const uint32_t flags = rom ? 0x7FF : (bar.kind == Kind::Io ? 0x3 : 0xF);
        EXPECT_EQ(mask & ~flags, static_cast<uint32_t>(~(bar.size - 1)) & ~flags) << "BAR at " << bar.offset;
        if (bar.kind == Kind::Memory64) {
            EXPECT_EQ(sizeAndRestore(m, bar.offset + 4), kOnes);
        }
    }
    const uint32_t command = m.read(0x04) & 0xFFFF;
    m.write(0x04, 0x3, command | 0x7);
    m.write(0x04, 0x3, command);
    for (uint32_t off = 0; off < m.size(); off += 4) {
        const uint32_t want = space.bytes[off] | space.bytes[off + 1] << 8 | space.bytes[off + 2] << 16 |
                              static_cast<uint32_t>(space.bytes[off + 3]) << 24;
        ASSERT_EQ(m.read(off), want) << "offset " << off;
    }
}

INSTANTIATE_TEST_SUITE_P(PciConfig, DumpRoundTrip,
                         ::testing::Values("01-nvme-samsung-pm174x.dump", "02-nic-intel-82576.dump",
                                           "03-nic-mellanox-cx5ex-256.dump", "04-gpu-amd-fiji.dump",
                                           "05-gpu-nvidia-gp108m.dump", "06-bridge-intel-x58-rootport.dump",
                                           "07-switch-plx-pex8796.dump", "08-usb-ti-tusb73x0-xhci.dump",
                                           "09-usb-intel-ich10-uhci-256.dump",
                                           "10-cardbus-o2micro-oz711sp1-256.dump"));

}  // namespace
