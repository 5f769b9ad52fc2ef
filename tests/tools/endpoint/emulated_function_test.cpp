// Requests in and completions out as the card carries them: words with TLP
// byte 0 in bits 31..24. The golden words are written out by hand from the
// header layouts.
#include "emulated_function.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using kelendpoint::EmulatedFunction;
using kelendpoint::RegisterModel;
using Words = std::vector<uint32_t>;

void put(std::vector<uint8_t>& s, uint32_t offset, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i) s[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

class Function : public ::testing::Test {
protected:
    static std::vector<uint8_t> makeSpace()
    {
        std::vector<uint8_t> s(256, 0);
        put(s, 0x00, 0x3A348086);  // vendor 8086, device 3a34
        put(s, 0x04, 0x02900005);
        put(s, 0x0C, 0x00800000);
        put(s, 0x10, 0x11223344);  // I/O BAR at 0x11223344 -> 4 bytes
        put(s, 0x20, 0x00002081);  // I/O BAR at 0x2080 -> 128 bytes
        put(s, 0xF8, 0x00000F86);
        return s;
    }

    Words answer(const Words& request, size_t byteLength = 16)
    {
        const auto c = function.answer(request.data(), byteLength);
        return Words(c.words.begin(), c.words.begin() + c.byteLength / 4);
    }

    EmulatedFunction function{RegisterModel(makeSpace())};
};

TEST_F(Function, ReadGetsCplDWithTheRegisterBytesInAddressOrder)
{
    // CfgRd0, requester 0000, tag 05, First BE f, target 01:00.0, register 0x020.
    EXPECT_EQ(answer({0x04000001, 0x0000050F, 0x01000020, 0}), (Words{0x4A000001, 0x01000004, 0x00000500, 0x81200000}));
    // Register 0x0F8: configuration completions carry lower address 0.
    EXPECT_EQ(answer({0x04000001, 0x00000A0F, 0x010000F8, 0}), (Words{0x4A000001, 0x01000004, 0x00000A00, 0x860F0000}));
    EXPECT_EQ(function.counts().reads, 2u);
}

TEST_F(Function, ReadIgnoresByteEnablesAndReturnsTheWholeDword)
{
    EXPECT_EQ(answer({0x04000001, 0x00000702, 0x01000000, 0}), (Words{0x4A000001, 0x01000004, 0x00000700, 0x8680343A}));
}

TEST_F(Function, CompletionCopiesRequesterTagTcAndAttr)
{
    // TC 2 and Attr 1 on a request from 00:1f.7 with tag 0xa5.
    EXPECT_EQ(answer({0x04201001, 0x00FFA50F, 0x01000008, 0}), (Words{0x4A201001, 0x01000004, 0x00FFA500, 0x00000000}));
}

TEST_F(Function, WriteGetsCplAndChangesOnlyEnabledWritableBytes)
{
    // CfgWr0 of 0x0007 into the low half of Command (First BE 3): I/O, memory, bus master.
    EXPECT_EQ(answer({0x44000001, 0x00000603, 0x01000004, 0x07000000}), (Words{0x0A000000, 0x01000004, 0x00000600}));
    EXPECT_EQ(answer({0x04000001, 0x0000070F, 0x01000004, 0}), (Words{0x4A000001, 0x01000004, 0x00000700, 0x07009002}));
    // BAR sizing at 0x20: all ones, read back the mask, restore.
    EXPECT_EQ(answer({0x44000001, 0x0000080F, 0x01000020, 0xFFFFFFFF}), (Words{0x0A000000, 0x01000004, 0x00000800}));
    EXPECT_EQ(answer({0x04000001, 0x0000090F, 0x01000020, 0}), (Words{0x4A000001, 0x01000004, 0x00000900, 0x81FFFFFF}));
    EXPECT_EQ(answer({0x44000001, 0x00000A0F, 0x01000020, 0x81200000}), (Words{0x0A000000, 0x01000004, 0x00000A00}));
    EXPECT_EQ(answer({0x04000001, 0x00000B0F, 0x01000020, 0}), (Words{0x4A000001, 0x01000004, 0x00000B00, 0x81200000}));
    EXPECT_EQ(function.counts().writes, 3u);
    EXPECT_EQ(function.counts().reads, 3u);
    EXPECT_EQ(function.counts().unsupported, 0u);
}

TEST_F(Function, ReadOnlyRegisterWriteStillCompletesSuccessfully)
{
    EXPECT_EQ(answer({0x44000001, 0x0000010F, 0x01000000, 0xFFFFFFFF}), (Words{0x0A000000, 0x01000004, 0x00000100}));
    EXPECT_EQ(answer({0x04000001, 0x0000020F, 0x01000000, 0}), (Words{0x4A000001, 0x01000004, 0x00000200, 0x8680343A}));
}

TEST_F(Function, UnsupportedRequests)
{
    const struct {
        const char* what;
        Words request;
        Words completion;
    } cases[] = {
        {"register 0x100 of a 256-byte space",
         {0x04000001, 0x00000A0F, 0x01000100, 0},
         {0x0A000000, 0x01002004, 0x00000A00}},
        {"last register of a 4 KiB space",
         {0x04000001, 0x00000B0F, 0x01000FFC, 0},
         {0x0A000000, 0x01002004, 0x00000B00}},
        {"function 1", {0x04000001, 0x00000C0F, 0x01010000, 0}, {0x0A000000, 0x01012004, 0x00000C00}},
        {"function 7 write", {0x44000001, 0x00000D0F, 0x01070004, 0}, {0x0A000000, 0x01072004, 0x00000D00}},
        {"another device", {0x04000001, 0x00000E0F, 0x01080000, 0}, {0x0A000000, 0x01082004, 0x00000E00}},
        {"another bus", {0x04000001, 0x00000F0F, 0x02000000, 0}, {0x0A000000, 0x02002004, 0x00000F00}},
        {"type 1", {0x05000001, 0x0000100F, 0x01000000, 0}, {0x0A000000, 0x01002004, 0x00001000}},
        {"length 2", {0x04000002, 0x000011FF, 0x01000000, 0}, {0x0A000000, 0x01002004, 0x00001100}},
        {"last BE set", {0x04000001, 0x000012FF, 0x01000000, 0}, {0x0A000000, 0x01002004, 0x00001200}},
        {"memory read", {0x00000001, 0x0000130F, 0xFEB00000, 0}, {0x0A000000, 0x01002004, 0x00001300}},
    };
    // The first request fixes the device at 01:00.
    answer({0x04000001, 0x0000000F, 0x01000000, 0});
    for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.completion) << c.what;
    EXPECT_EQ(function.counts().unsupported, std::size(cases));
    EXPECT_EQ(function.counts().reads, 1u);
}

TEST_F(Function, WriteWithoutItsDataWordIsUnsupported)
{
    EXPECT_EQ(answer({0x44000001, 0x0000010F, 0x0100003C}, 12), (Words{0x0A000000, 0x01002004, 0x00000100}));
    EXPECT_EQ(function.counts().writes, 0u);
}

TEST_F(Function, TooShortForAHeaderIsUnsupported)
{
    EXPECT_EQ(answer({0x04000001, 0x0000050F}, 8), (Words{0x0A000000, 0x00002004, 0x00000000}));
    EXPECT_EQ(function.counts().unsupported, 1u);
}

TEST_F(Function, TheFirstRequestFixesTheDevice)
{
    // The system under test starts at function 2 of 03:04: that function is
    // refused, function 0 of the same device answers, 01:00.0 does not.
    EXPECT_EQ(answer({0x04000001, 0x0000010F, 0x03220000, 0}), (Words{0x0A000000, 0x03222004, 0x00000100}));
    EXPECT_EQ(answer({0x04000001, 0x0000020F, 0x03200000, 0}), (Words{0x4A000001, 0x03200004, 0x00000200, 0x8680343A}));
    EXPECT_EQ(answer({0x04000001, 0x0000030F, 0x01000000, 0}), (Words{0x0A000000, 0x01002004, 0x00000300}));
    ASSERT_TRUE(function.device().has_value());
    EXPECT_EQ(*function.device(), 0x0320);
}

}  // namespace
