#include "module_state.h"
#include "tlp_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;

// The trace on a stream of the test's own, from nothing held.
class TlpTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelbios::state().heldRequest = kelbios::HeldRequest{};
        out_ = std::tmpfile();
    }
    void TearDown() override { std::fclose(out_); }

    void trace(const Words& w, const char* tag, uint32_t bytes = 0)
    {
        kelbios::traceTlp(out_, w.data(), bytes ? bytes : static_cast<uint32_t>(w.size() * 4), tag);
    }
    std::string text()
    {
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        char buffer[1024];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) s.append(buffer, n);
        return s;
    }

    std::FILE* out_ = nullptr;
};

const Words kCfgRead{0x04000001, 0x0000050f, 0x01000010, 0x00000000};
const Words kCplDForRead{0x4a000001, 0x01000004, 0x00000500, 0x44332211};
const Words kCfgWrite{0x44000001, 0x00000603, 0x01000004, 0x07000000};
const Words kCplForWrite{0x0a000000, 0x01000004, 0x00000600};

TEST_F(TlpTrace, ReadAndItsCompletionFoldIntoOneLine)
{
    trace(kCfgRead, "<<");
    EXPECT_EQ(text(), "");  // the request is held
    trace(kCplDForRead, ">>");
    EXPECT_EQ(text(), "CfgRead  ID=100 reg=010 data=11223344 \n");
}

TEST_F(TlpTrace, ReadAnsweredWithUnsupportedRequest)
{
    trace(kCfgRead, "<<");
    trace({0x0a000000, 0x01002004, 0x00000500}, ">>");
    EXPECT_EQ(text(), "CfgRead  ID=100 reg=010 CS=UR\n");
}

TEST_F(TlpTrace, WriteAndItsCompletionFoldWithTheRequestsMaskedData)
{
    trace(kCfgWrite, "<<");
    trace(kCplForWrite, ">>");
    EXPECT_EQ(text(), "CfgWrite ID=100 reg=004 data=xxxx0007 \n");
}

TEST_F(TlpTrace, WriteAnsweredWithDataDoesNotPair)
{
    trace(kCfgWrite, "<<");
    trace({0x4a000001, 0x01000004, 0x00000600, 0x00000000}, ">>");
    EXPECT_EQ(text(),
              "<< CfgWr0 L=1 Tag=06 reqID=000 cplID=100 reg=004 BE=3/0 data=xxxx0007 \n"
              ">> CplD   L=1 Tag=06 reqID=000 cplID=100 data=00000000 \n");
}

struct Mismatch {
    const char* what;
    Words completion;
};

const Mismatch kMismatches[] = {
    {"tag", {0x4a000001, 0x01000004, 0x00000600, 0x44332211}},
    {"completer ID", {0x4a000001, 0x02000004, 0x00000500, 0x44332211}},
    {"requester ID", {0x4a000001, 0x01000004, 0x00100500, 0x44332211}},
    {"locked completion", {0x4b000001, 0x01000004, 0x00000500, 0x44332211}},
    {"short completion", {0x4a000001, 0x01000004}},
};

TEST_F(TlpTrace, CompletionsThatDoNotMatchLeaveTheRequestOnItsOwnLine)
{
    for (const auto& m : kMismatches) {
        SetUp();
        trace(kCfgRead, "<<");
        trace(m.completion, ">>");
        const std::string log = text();
        EXPECT_EQ(log.substr(0, log.find('\n') + 1), "<< CfgRd0 L=1 Tag=05 reqID=000 cplID=100 reg=010\n") << m.what;
        EXPECT_EQ(log.find(">> "), log.find('\n') + 1) << m.what;
        TearDown();
    }
    SetUp();
}

TEST_F(TlpTrace, TwoRequestsInARow)
{
    trace(kCfgRead, "<<");
    trace(kCfgWrite, "<<");
    EXPECT_EQ(text(), "<< CfgRd0 L=1 Tag=05 reqID=000 cplID=100 reg=010\n");
    trace(kCplForWrite, ">>");
    EXPECT_EQ(text(), "<< CfgRd0 L=1 Tag=05 reqID=000 cplID=100 reg=010\nCfgWrite ID=100 reg=004 data=xxxx0007 \n");
}

TEST_F(TlpTrace, OtherPacketsAreWrittenAtOnce)
{
    trace({0x04000002, 0x000005ff, 0x01000104, 0, 0}, "<<");  // configuration read of two dwords
    trace({0x40000001, 0x00000a0f, 0xfe000000, 0xdeadbeef}, "<<");
    trace({0x60000002, 0x0010ffff, 0x00000001, 0x00001000, 0x11111111, 0x22222222}, "<<");
    trace({0x34000000, 0x00000020, 0, 0}, "<<");
    trace({0x0a000000, 0x01000004, 0x00000500}, ">>");
    EXPECT_EQ(text(),
              "<< CfgRd0 L=2 Tag=05 reqID=000 cplID=100 reg=104 BE=f/f\n"
              "<< MWr32  L=1 Tag=0a reqID=000 addr=fe000000 data=efbeadde \n"
              "<< MWr64  L=2 Tag=ff reqID=010 addr=00000001 00001000 BE=f/f data=11111111 22222222 \n"
              "<< Msg    L=0 Tag=00 reqID=000 code=20\n"
              ">> Cpl    L=0 Tag=05 reqID=000 cplID=100\n");
}

TEST_F(TlpTrace, LoneCompletionShowsOnlyFieldsThatDifferFromTheUsual)
{
    trace(kCplDForRead, ">>");
    trace({0x4a709001, 0x01009ffc, 0x0000057f, 0x44332211}, ">>");
    EXPECT_EQ(text(),
              ">> CplD   L=1 Tag=05 reqID=000 cplID=100 data=11223344 \n"
              ">> CplD   L=1 TC=7 TD=1 Attr=1 Tag=05 reqID=000 cplID=100 CS=4 bc=4092 BCM=1 Laddr=7f data=11223344 \n");
}

TEST_F(TlpTrace, ByteEnablesMaskFirstAndLastDwordOnly)
{
    trace({0x40000003, 0x00000018, 0x00001000, 0x44332211, 0x88776655, 0xccbbaa99}, "<<");
    EXPECT_EQ(text(), "<< MWr32  L=3 Tag=00 reqID=000 addr=00001000 BE=8/1 data=11xxxxxx 55667788 xxxxxxcc \n");
}

TEST_F(TlpTrace, OddPackets)
{
    trace({0x40000000, 0x0000000f, 0x00001000}, "<<");  // data flag with length 0
    trace({0x04000001, 0}, "<<");                         // 8 bytes
    trace({0x1f000000, 0x00000000, 0x00000000}, "<<");    // unknown code
    EXPECT_EQ(text(),
              "<< MWr32  L=0 Tag=00 reqID=000 addr=00001000 data=\n"
              "<< *** short packet (length=8)\n"
              "<< *** unknown packet type: 0x1f\n L=0\n");
}

TEST_F(TlpTrace, NeverReadsPastTheBytesGiven)
{
    // Length claims 4 dwords, the packet holds one; a 64-bit address lacks its low word.
    trace({0x40000004, 0x0000000f, 0x00002000, 0x11223344}, "<<");
    trace({0x20000001, 0x0000000f, 0x00000001}, "<<");
    // 14 bytes: the half dword is not shown
    trace({0x4a000001, 0x01000004, 0x00000500, 0x44332211}, ">>", 14);
    EXPECT_EQ(text(),
              "<< MWr32  L=4 Tag=00 reqID=000 addr=00002000 data=44332211 ........ ........ ........ \n"
              "<< MRd64  L=1 Tag=00 reqID=000 addr=00000001 ........\n"
              ">> CplD   L=1 Tag=05 reqID=000 cplID=100 data=........ \n");
}

TEST_F(TlpTrace, HeldCopyOutlivesTheCallersWordsAndTag)
{
    {
        Words request = kCfgRead;
        std::string tag = "<<";
        kelbios::traceTlp(out_, request.data(), 16, tag.c_str());
        request.assign(4, 0xFFFFFFFF);
        tag = "zz";
    }
    trace({0x34000000, 0, 0, 0}, "<<");
    EXPECT_EQ(text().substr(0, 51), "<< CfgRd0 L=1 Tag=05 reqID=000 cplID=100 reg=010\n<<");
}

}  // namespace
