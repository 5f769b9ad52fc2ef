// The configuration-request mailbox and the system under test behind the
// card's link, driven as the host drives them: register commands on 0x04,
// replies on 0x82, encoded here by hand. A small fake function answers the
// requests the way a host-side endpoint model would.
#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cardsim::SimCard;
using quor::kit::DeviceConnection;
using quor::kit::OpenError;
using quor::kit::TransferStatus;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

// Both endpoints are bulk. Bit 7 of a USB endpoint address marks the direction toward the host, so
// 0x82 carries data read from the card and 0x04 carries commands to it.
constexpr uint8_t kReply = 0x82, kCommand = 0x04;
constexpr uint32_t kLinkControl = 0x020003, kStartTraining = 0x400;
// The four request words occupy 0x1F202B to 0x1F202E, and the completion words follow directly
// from 0x1F202F. An index added to kWord0 must therefore stay below 4.
constexpr uint32_t kAccess = 0x1F2029, kStatus = 0x1F202A, kWord0 = 0x1F202B, kCompletion0 = 0x1F202F;
constexpr uint32_t kErrorStatus = 0x1F2040, kCompletionTime = 0x1F2041, kRequestInterval = 0x1F2042;
// The virtual clock moves by this much per transfer, so a writeReg costs 125 us and a readReg,
// being a command and a reply, 250 us. The exact times expected below depend on the number of
// register accesses made before them.
constexpr uint64_t kBusUs = 125;       // every transfer
constexpr uint64_t kTrainingUs = 100000;

std::string tempPath(const std::string& name) { return ::testing::TempDir() + "sut_test_" + name; }

// Binary mode keeps the line endings as written, since the reports are compared byte for byte. A
// file that cannot be opened gives an empty string, which then fails the comparison.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Register commands go out most significant byte first: 0x80020003 becomes 80 02 00 03.
void appendBe(Bytes& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// Fixture for one simulated card on a virtual clock. A test chooses the system behind the link
// through the settings, calls bringLinkUp, then reads requests with requestWords and answers them
// with complete. Time passes only through transfers and explicit advances, so arrival and send
// times can be computed exactly.
class Sut : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is installed before the power cycle and the open, so that the card's times are
        // on the virtual clock from the start.
        quor::platform::setClock(&clock_);
        card_.powerCycle();
        // Settings are changed after powerCycle, because a power cycle loads them afresh and would
        // discard values set earlier.
        card_.settings().sut = "enumerate";
        card_.settings().sutReport = "";
        OpenError e = OpenError::Failed;
        conn_ = quorusb_cardsim_backend(&quor::platform::clock)->open(quor::kit::kPrimaryInterfaceGuid, 0, e);
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
        // The connection is released first and the clock last, as clock_ is a member that dies
        // with the fixture. The card is one shared instance, so the power cycle in between keeps
        // this test's settings and registers from reaching the next one.
        conn_.reset();
        card_.powerCycle();
        quor::platform::setClock(nullptr);
    }

    // Sends one 12-byte command: the address with bit 31 set to mark a write, a word count of 1,
    // then the value. Writing 0x400 to 0x020003 sends 80020003 00000001 00000400. A failed ASSERT
    // leaves only this helper and the calling test runs on.
    void writeReg(uint32_t address, uint32_t value)
    {
        Bytes cmd;
        appendBe(cmd, 0x80000000u | address);
        appendBe(cmd, 1);
        appendBe(cmd, value);
        uint32_t n = 0;
        ASSERT_EQ(conn_->transfer(kCommand, USB_ATTR_BULK, cmd.data(), 12, 1000, n), TransferStatus::Completed);
    }

    // Sends the address with bit 31 clear and a count of 1, then collects the four reply bytes.
    // The value belongs to the moment the command is handled, before the 250 us of both transfers
    // have passed. EXPECT is used because ASSERT cannot return from a function with a result.
    uint32_t readReg(uint32_t address)
    {
        Bytes cmd;
        appendBe(cmd, address);
        appendBe(cmd, 1);
        uint32_t n = 0;
        EXPECT_EQ(conn_->transfer(kCommand, USB_ATTR_BULK, cmd.data(), 8, 1000, n), TransferStatus::Completed);
        // Zeroed so that a failed reply transfer yields 0 and not indeterminate bytes.
        uint8_t r[4] = {};
        EXPECT_EQ(conn_->transfer(kReply, USB_ATTR_BULK, r, 4, 1000, n), TransferStatus::Completed);
        // Each byte is widened before its shift, since a byte promoted to int could shift into the
        // sign bit.
        return uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
    }

    // Reads the mailbox one word at a time, which takes 1000 us of card time. A request that times
    // out between two of these reads could give a mix of two requests, so callers fetch well
    // inside the system's wait.
    Words requestWords()
    {
        Words w;
        for (uint32_t i = 0; i < 4; ++i) w.push_back(readReg(kWord0 + i));
        return w;
    }

    // Software mode on, link trained; returns the clock time the link came up.
    uint64_t bringLinkUp()
    {
        writeReg(kAccess, 1);
        // Taken before the write because training counts from the moment the command is handled,
        // not from the end of its transfer. On return the clock is therefore already 125 us past
        // the returned link-up time.
        const uint64_t start = clock_.nowUs();
        writeReg(kLinkControl, kStartTraining);
        clock_.advanceUs(kTrainingUs);
        return start + kTrainingUs;
    }

    // Completion words, the send bit, and polls until it reads 0, as the
    // BIOS does it; returns the clock time of the send trigger.
    uint64_t complete(const Words& words)
    {
        // Words go in from index 0 upward and before the trigger. A word written beforehand at a
        // higher index still counts towards the length of this completion.
        for (uint32_t i = 0; i < words.size(); ++i) writeReg(kCompletion0 + i, words[i]);
        const uint64_t at = clock_.nowUs();
        // Value 3 is the send bit, bit 1, together with bit 0, which keeps software mode on.
        writeReg(kAccess, 3);
        // Bounded at ten polls, 2.5 ms of card time, so that a send bit that never clears cannot
        // hang the test. Running out of polls is not reported here.
        for (int i = 0; i < 10 && (readReg(kAccess) & 2); ++i) {
        }
        return at;
    }

    std::string writeScript(const std::string& name, const std::string& text)
    {
        const std::string path = tempPath(name);
        // The temporary stream is destroyed at the end of this statement, so the script is flushed
        // and closed before the card is told its path.
        std::ofstream(path) << text;
        card_.settings().sut = "script:" + path;
        return path;
    }

    // Declared before conn_ and so destroyed after it: members go in reverse order, and the
    // connection is opened on this clock.
    quor::platform::VirtualClock clock_;
    SimCard& card_ = SimCard::instance();
    std::unique_ptr<DeviceConnection> conn_;
};

// --- mailbox -------------------------------------------------------------------

TEST_F(Sut, RequestsArriveOnlyWithTheLinkUpAndSoftwareModeOn)
{
    // Training needs no software mode. The link comes up here with bit 0 of the access register
    // still clear, which isolates the second condition for a request.
    writeReg(kLinkControl, kStartTraining);
    clock_.advanceUs(kTrainingUs);
    EXPECT_EQ(readReg(kStatus), 0u);  // link up, software mode off
    writeReg(kAccess, 1);
    EXPECT_EQ(readReg(kStatus), 1u);
    // the enumerator's first request: CfgRd0 of offset 0, tag 0, from 00:00.0 to 01:00.0
    EXPECT_EQ(requestWords(), (Words{0x04000001, 0x0000000F, 0x01000000, 0x00000000}));
}

TEST_F(Sut, NoRequestWhileTheLinkTrains)
{
    writeReg(kAccess, 1);
    writeReg(kLinkControl, kStartTraining);
    // The link write has used 125 us, so the clock stands at 99875 us after the training start,
    // 125 us short. The first status read is handled there and gives 0. Its two transfers move the
    // clock to 100125 us, where the second read finds the link up.
    clock_.advanceUs(kTrainingUs - 2 * kBusUs);
    EXPECT_EQ(readReg(kStatus), 0u);
    EXPECT_EQ(readReg(kStatus), 1u);
}

TEST_F(Sut, SendBitReadsOneUntilTheCompletionHasGone)
{
    struct Case {
        uint32_t sendUs;
        bool never;
        std::vector<uint32_t> accessReads;
    };
    // The three reads are handled 125, 375 and 625 us after the trigger. A 2 us send is over
    // before the first, giving 1, 1, 1. A 400 us send is still pending at 375 but gone at 625,
    // giving 3, 3, 1. A completion that is never sent keeps the bit set.
    for (const Case& c : {Case{2, false, {1, 1, 1}}, Case{400, false, {3, 3, 1}}, Case{2, true, {3, 3, 3}}}) {
        SCOPED_TRACE(c.sendUs);
        // The power cycle must come before the settings of the case, which it would otherwise
        // reset. The open connection stays usable across it.
        card_.powerCycle();
        card_.settings().completionSendUs = c.sendUs;
        card_.settings().completionNeverSent = c.never;
        bringLinkUp();
        ASSERT_EQ(readReg(kStatus), 1u);
        writeReg(kCompletion0, 0x0A000000);
        // Written directly and not through complete(), whose polling would use up the reads this
        // test wants to see.
        writeReg(kAccess, 3);
        std::vector<uint32_t> reads;
        for (int i = 0; i < 3; ++i) reads.push_back(readReg(kAccess));
        EXPECT_EQ(reads, c.accessReads);
    }
}

// Follows two scripted requests from arrival to report and checks the mailbox timing registers
// against times computed from the virtual clock.
TEST_F(Sut, ScriptRequestsAndTheirCompletionsMakeTheReport)
{
    const std::string report = tempPath("cycle.report");
    std::remove(report.c_str());
    card_.settings().sutReport = report;
    writeScript("cycle.script",
                "# read the IDs, then write the Command register\n"
                "\n"
                "04000001 0000010f 01000000 deadbeef\n"
                "44000001 00000203 01000004 06000000\n");
    const uint64_t arrival1 = bringLinkUp();
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x04000001, 0x0000010F, 0x01000000, 0}));  // a read has no fourth word

    // a completion runs up to the highest word written since the last send
    writeReg(kCompletion0 + 5, 0x55555555);
    // The trigger time plus the 2 us the send takes. After the status read, four word reads and
    // five completion writes the trigger falls 2000 us after arrival1, so the send ends at 2002 us
    // and the completion time register reads 2002 * 125 = 250250.
    const uint64_t sent1 = complete({0x4A000001, 0x01000004, 0x00000100, 0x8680C910}) + 2;
    // The scripted system issues its next request 1 us after the completion has gone, which makes
    // the interval 2003 us, or 250375 units.
    const uint64_t arrival2 = sent1 + 1;
    // the next request is already waiting
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x44000001, 0x00000203, 0x01000004, 0x06000000}));
    // 8 ns units: 1 us = 125
    EXPECT_EQ(readReg(kCompletionTime), (sent1 - arrival1) * 125);
    EXPECT_EQ(readReg(kRequestInterval), (arrival2 - arrival1) * 125);

    // Three words this time. The report must end at the third, which shows that the length mark
    // left by word 5 of the previous completion was cleared by its send.
    complete({0x0A000000, 0x01000004, 0x00000200});
    const auto sut = card_.systemUnderTest();
    EXPECT_EQ(sut.mode, "script");
    EXPECT_TRUE(sut.done);
    EXPECT_EQ(readReg(kStatus), 0u);
    // The report repeats the script's own fourth word, deadbeef, although the mailbox showed 0 for
    // the read. Completion word 4 was never written and appears as 00000000 because word 5 after
    // it was.
    const std::string expected =
        "04000001 0000010f 01000000 deadbeef -> 4a000001 01000004 00000100 8680c910 00000000 55555555\n"
        "44000001 00000203 01000004 06000000 -> 0a000000 01000004 00000200\n";
    EXPECT_EQ(sut.report, expected);
    EXPECT_EQ(slurp(report), expected);
}

// A script line is hex words as strtoul reads them (0x and '+' allowed), each
// at most 32 bits, three or four of them; any other line is reported and
// skipped.
TEST_F(Sut, ScriptLinesThatAreNotHexWordsAreReportedAndSkipped)
{
    const std::string report = tempPath("fields.report");
    std::remove(report.c_str());
    card_.settings().sutReport = report;
    // Line by line: accepted prefixes and sign, a minus sign, a nine-digit value over 32 bits, a
    // stray letter, a prefix with no digits, and only two words. The last line is valid despite
    // its tab, vertical tab, double space and carriage return.
    writeScript("fields.script",
                "0x04000001 0X0000010f +01000000\n"
                "-4000001 0000010f 01000000\n"
                "104000001 0000010f 01000000\n"
                "04000001 0000010g 01000000\n"
                "04000001 0x 01000000\n"
                "04000001 0000010f\n"
                "\t44000001  00000203\v01000004 06000000 \r\n");
    bringLinkUp();
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x04000001, 0x0000010F, 0x01000000, 0}));
    complete({0x0A000000, 0x01000004, 0x00000100});
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x44000001, 0x00000203, 0x01000004, 0x06000000}));
    complete({0x0A000000, 0x01000004, 0x00000200});
    // Complaints stand in the report at the place of their script line, between the two exchanges,
    // and quote the line as written. A request given as three words is reported with a fourth word
    // of zero.
    EXPECT_EQ(slurp(report),
              "04000001 0000010f 01000000 00000000 -> 0a000000 01000004 00000100\n"
              "# line 2 not understood: -4000001 0000010f 01000000\n"
              "# line 3 not understood: 104000001 0000010f 01000000\n"
              "# line 4 not understood: 04000001 0000010g 01000000\n"
              "# line 5 not understood: 04000001 0x 01000000\n"
              "# line 6 not understood: 04000001 0000010f\n"
              "44000001 00000203 01000004 06000000 -> 0a000000 01000004 00000200\n");
}

// Both script lines use tag 0x2A, bits 15..8 of the second word. The first request is left
// unanswered, so its tag is still outstanding when the second arrives.
TEST_F(Sut, ATagReusedBeforeItsCompletionWentIsFlagged)
{
    const std::string report = tempPath("tag.report");
    card_.settings().sutReport = report;
    writeScript("tag.script",
                "04000001 00002a0f 01000010 00000000\n"
                "44000001 00002a0f 01000010 ffffffff\n");
    bringLinkUp();
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(readReg(kErrorStatus), 0u);
    clock_.advanceUs(60000);  // past the system's 50 ms wait: it gives up and sends the second
    EXPECT_EQ(requestWords(), (Words{0x44000001, 0x00002A0F, 0x01000010, 0xFFFFFFFF}));
    // The tag sits above the low four bits with bit 0 set as the flag: 0x2A << 4 | 1 = 0x2A1.
    EXPECT_EQ(readReg(kErrorStatus), 0x2A1u);
    // Requests are timed from arrival to arrival: the full 50000 us wait, then 1 us before the
    // next one.
    EXPECT_EQ(readReg(kRequestInterval), (50000 + 1) * 125u);
    EXPECT_EQ(readReg(kCompletionTime), 0u) << "nothing sent yet";

    // The second request is about 12 ms old here, within its 50 ms wait, so this completion is
    // credited to it and the first stays a timeout.
    complete({0x0A000000, 0x01000004, 0x00002A00});
    EXPECT_EQ(slurp(report),
              "04000001 00002a0f 01000010 00000000 -> timeout\n"
              "44000001 00002a0f 01000010 ffffffff -> 0a000000 01000004 00002a00\n");
}

// Without a report file a long script keeps only its latest report lines:
// the card's memory must not grow with the script.
TEST_F(Sut, WithoutAReportFileOnlyTheLastThousandLinesAreKept)
{
    card_.settings().sutReport.clear();
    std::string script;
    for (unsigned i = 0; i < 1005; ++i) {
        char line[64];
        // Tags repeat after 256 requests, which is harmless for the report because the tag is also
        // what identifies the surviving lines below.
        std::snprintf(line, sizeof line, "04000001 0000%02x0f 01000000\n", i % 256);
        script += line;
    }
    writeScript("long.script", script);
    bringLinkUp();
    // Each request takes 50000 us to time out plus 1 us before the next, so this jump covers all
    // 1005. No register is read afterwards: asking for the system's state is enough to see them
    // all.
    clock_.advanceUs(1005 * 50001);  // every request times out unanswered
    const auto sut = card_.systemUnderTest();
    EXPECT_TRUE(sut.done);
    EXPECT_EQ(sut.requests, 1005u);
    EXPECT_EQ(sut.timeouts, 1005u);
    // 1005 lines less the 1000 kept drops those with tags 00 to 04, so the text must begin with
    // tag 05. A timeout line is 47 characters long including its newline.
    ASSERT_EQ(std::count(sut.report.begin(), sut.report.end(), '\n'), 1000);
    EXPECT_EQ(sut.report.substr(0, 47), "04000001 0000050f 01000000 00000000 -> timeout\n") << "the sixth request's line first";
}

// --- replaying a kel-endpoint record ------------------------------------------------

constexpr const char* kRecordHeader = "# kel-endpoint exchanges, format 1\n";

// The requests go in order, each the recorded gap after the one before (on
// the virtual clock); each completion is compared with the recorded one,
// and the report names the line, the request, what was expected and what
// came.
TEST_F(Sut, ReplaySendsTheRecordedRequestsWithTheirGapsAndReportsDifferences)
{
    const std::string report = tempPath("replay.report");
    std::remove(report.c_str());
    card_.settings().sutReport = report;
    const std::string record = tempPath("replay.record");
    std::ofstream(record) << kRecordHeader
                          << "# a comment\n"
                          << "0 04000001 0000000f 01000000 00000000 -> 4a000001 01000004 00000000 8680c910\n"
                          << "\n"
                          << "5000 44000001 00000103 01000004 07000000 -> 0a000000 01000004 00000100\n"
                          << "5100 04000001 0000020f 01000008 00000000 -> 4a000001 01000004 00000200 02000001\n";
    card_.settings().sut = "replay:" + record;
    bringLinkUp();
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x04000001, 0x0000000F, 0x01000000, 0}));
    complete({0x4A000001, 0x01000004, 0x00000000, 0x8680C910});
    // Reading and answering the first request took a little over 2 ms, so the second, due 5000 us
    // after it, has not arrived yet.
    EXPECT_EQ(readReg(kStatus), 0u) << "the next request waits for its recorded gap";
    clock_.advanceUs(5000);
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x44000001, 0x00000103, 0x01000004, 0x07000000}));
    // 8 ns units: the second request came 5000 us after the first
    EXPECT_EQ(readReg(kRequestInterval), 5000u * 125u);
    complete({0x0A000000, 0x01000004, 0x00000100});  // as recorded
    clock_.advanceUs(100);
    ASSERT_EQ(readReg(kStatus), 1u);
    // Only the last data digit differs from the record, 2 in place of 1. That must be counted as
    // one wrong completion without disturbing the other two exchanges.
    complete({0x4A000001, 0x01000004, 0x00000200, 0x02000002});  // a different value
    readReg(kStatus);

    const auto sut = card_.systemUnderTest();
    EXPECT_EQ(sut.mode, "replay");
    EXPECT_TRUE(sut.done);
    EXPECT_EQ(sut.wrongCompletions, 1u);
    const std::string expected = "replayed 3, differing 1\n"
                                 "line 6: request 04000001 0000020f 01000008 00000000\n"
                                 "  expected 4a000001 01000004 00000200 02000001\n"
                                 "  got      4a000001 01000004 00000200 02000002\n";
    EXPECT_EQ(sut.report, expected);
    EXPECT_EQ(slurp(report), expected);
}

// A record that breaks the format stops the replay at the bad line; the
// report says where and why, after the exchanges replayed before it. A
// request that goes unanswered is a difference too.
TEST_F(Sut, ReplayStopsAtABadLineOfTheRecord)
{
    struct Case {
        std::string record;
        std::string report;
    };
    const std::string path = tempPath("bad.record");
    const Case cases[] = {
        {"0 04000001 0000000f 01000000 -> 0a000000 01000004 00000000\n", "replay stopped: " + path +
             " line 1: not a record of kel-endpoint exchanges (first line is not '# kel-endpoint exchanges, "
             "format 1'): '0 04000001 0000000f 01000000 -> 0a000000 01000004 00000000'\n"},
        {std::string(kRecordHeader) + "0 04000001 0000000f 01000000 -> 0a000000 01000004 00000000\n"
             "7 04000001 0000000f -> 0a000000\n",
         "line 3: a request has 3 or 4 words, this one 2: '7 04000001 0000000f -> 0a000000'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        card_.powerCycle();
        card_.settings().sutReport = "";
        std::ofstream(path) << c.record;
        card_.settings().sut = "replay:" + path;
        bringLinkUp();
        // The header case never raises a request, so the answer is conditional and one loop body
        // serves both cases.
        if (readReg(kStatus) == 1u) complete({0x0A000000, 0x01000004, 0x00000000});
        readReg(kStatus);
        const auto sut = card_.systemUnderTest();
        ASSERT_TRUE(sut.done);
        // A search and not a comparison, since the report of the second case also covers the
        // exchange replayed before the bad line.
        EXPECT_NE(sut.report.find(c.report), std::string::npos) << sut.report;
    }
    card_.powerCycle();
    card_.settings().sutReport = "";
    std::ofstream(path) << kRecordHeader << "0 04000001 0000000f 01000000 -> 0a000000 01000004 00000000\n";
    card_.settings().sut = "replay:" + path;
    bringLinkUp();
    // The wait is 50000 us from arrival, so this passes it without an answer and the missing
    // completion appears as a timeout in place of the received words.
    clock_.advanceUs(50001);
    readReg(kStatus);
    EXPECT_EQ(card_.systemUnderTest().report,
              "replayed 1, differing 1\n"
              "line 2: request 04000001 0000000f 01000000\n"
              "  expected 0a000000 01000004 00000000\n"
              "  got      timeout\n");
}

TEST_F(Sut, ValuesPutIntoTheStatusRegistersStayUntilTheMailboxHasNews)
{
    // With no system behind the link nothing updates the mailbox, so values placed directly in the
    // registers must read back unchanged even with the link up and software mode on. Such a system
    // counts as done from the start.
    card_.settings().sut = "none";
    bringLinkUp();
    card_.setFpgaRegister(kErrorStatus, 0x5A1);
    card_.setFpgaRegister(kCompletionTime, 125);
    card_.setFpgaRegister(kRequestInterval, 3);
    EXPECT_EQ(readReg(kErrorStatus), 0x5A1u);
    EXPECT_EQ(readReg(kCompletionTime), 125u);
    EXPECT_EQ(readReg(kRequestInterval), 3u);
    EXPECT_EQ(readReg(kStatus), 0u);
    EXPECT_TRUE(card_.systemUnderTest().done);
}

// The power cycle comes while a request is waiting, so the zeros read afterwards show that the
// pending request and its words are dropped. The reads use the connection opened before it.
TEST_F(Sut, PowerCycleResetsTheMailboxAndTheSystem)
{
    bringLinkUp();
    ASSERT_EQ(readReg(kStatus), 1u);
    card_.powerCycle();
    EXPECT_FALSE(card_.systemUnderTest().started);
    EXPECT_EQ(readReg(kStatus), 0u);
    EXPECT_EQ(readReg(kWord0), 0u);
}

// --- the enumerating system --------------------------------------------------------

// A function's configuration space as a host-side endpoint model would answer
// it: little-endian registers, a writable BAR 0 (128 KiB, 32-bit memory) and
// Command bits 2..0; everything else read-only.
struct FakeFunction {
    // One write request as received: its dword offset, its byte enables and the value in register
    // order. Writes to read-only registers are recorded too.
    struct Write {
        uint16_t offset;
        uint8_t firstBe;
        uint32_t value;
        bool operator==(const Write& o) const
        {
            return offset == o.offset && firstBe == o.firstBe && value == o.value;
        }
    };

    // `refusesExtended`: a 256-byte function that answers accesses beyond
    // its space with Unsupported Request.
    FakeFunction(bool extended, bool refusesExtended = false) : refuses(refusesExtended)
    {
        // Stored low byte first, so this puts 86 80 c9 10 at offsets 0 to 3, the vendor ID ahead
        // of the device ID.
        put(0x00, 0x10C98086);
        put(0x04, 0x00100000);  // Status: capability list
        put(0x08, 0x02000001);  // class 0200, revision 1
        put(0x10, 0xFE000000);
        put(0x34, 0x40);
        put(0x40, 0x00035001);  // power management, next 0x50
        put(0x50, 0x00020010);  // PCI Express, last
        // Otherwise offset 0x100 reads as zero, which tells a walker that there is no extended
        // capability list.
        if (extended) put(0x100, 0x00010001);  // advanced error reporting, version 1, last
    }

    void put(uint16_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) space[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t get(uint16_t at) const
    {
        return uint32_t{space[at]} | uint32_t{space[at + 1]} << 8 | uint32_t{space[at + 2]} << 16 |
               uint32_t{space[at + 3]} << 24;
    }
    // The mask gives BAR 0 its size: after a write of all ones it reads 0xFFFE0000, and
    // ~0xFFFE0000 + 1 is 0x20000, 128 KiB. The other BARs and the ROM register have no writable
    // bits, so a probe finds them absent.
    static uint32_t writable(uint16_t at) { return at == 0x10 ? 0xFFFE0000u : at == 0x04 ? 0x7u : 0u; }

    // The completion for the request in the four mailbox words.
    Words answer(const Words& w)
    {
        const bool write = (w[0] >> 24) == 0x44;
        const uint32_t requester = w[1] >> 16, tag = (w[1] >> 8) & 0xFF, be = w[1] & 0xF;
        // Bits 11..8 of the third word are the extended register number and bits 7..2 the register
        // number: 0x01000104 addresses offset 0x104. The result is dword aligned and at most
        // 0xFFC, so four bytes from it always fit in the space.
        const uint16_t at = static_cast<uint16_t>((w[2] & 0xF00) | (w[2] & 0xFC));
        const uint32_t idAndTag = requester << 16 | tag << 8;
        // A completion without data whose status field, bits 15..13 of the second word, is 1,
        // Unsupported Request. Requester and tag are still returned so that the system can match
        // it.
        if (refuses && at >= 0x100) return {0x0A000000, 0x01002004, idAndTag};
        if (write) {
            // the data dword carries the lowest byte in bits 31..24
            const uint32_t value = (w[3] >> 24) | ((w[3] >> 8) & 0xFF00) | ((w[3] << 8) & 0xFF0000) | (w[3] << 24);
            writes.push_back({at, static_cast<uint8_t>(be), value});
            // Starts from the register's writable bits and removes each byte whose enable is
            // clear. A Command write with enables 0x3 keeps bits 2..0; with enables 0xC nothing
            // would change.
            uint32_t mask = writable(at);
            for (int i = 0; i < 4; ++i)
                if (!(be & (1u << i))) mask &= ~(0xFFu << (8 * i));
            // Bits outside the mask keep their old value, so a probe of a read-only register
            // leaves the space as it was.
            put(at, (get(at) & ~mask) | (value & mask));
            return {0x0A000000, 0x01000004, idAndTag};
        }
        // The byte at the lowest offset goes into bits 31..24, the same order as in a write's
        // data: the IDs go out as 0x8680C910.
        const uint32_t data = uint32_t{space[at]} << 24 | uint32_t{space[at + 1]} << 16 |
                              uint32_t{space[at + 2]} << 8 | space[at + 3];
        return {0x4A000001, 0x01000004, idAndTag, data};
    }

    // 4096 bytes for a 256-byte function as well, so a probe beyond 0xFF that is not refused reads
    // zeros and stays in bounds.
    std::vector<uint8_t> space = std::vector<uint8_t>(4096, 0);
    std::vector<Write> writes;
    bool refuses = false;
};

class Enumerate : public Sut {
protected:
    // Fetches and answers requests until the system is done, as a host loop
    // on the BIOS would; `tamper` may spoil a completion.
    void serve(FakeFunction& fn, const std::function<void(const Words&, Words&)>& tamper = {})
    {
        // The limit keeps a system that never finishes from hanging the test. Each idle poll also
        // moves the card's clock by 250 us, so time-outs can still run out while nothing is
        // waiting.
        for (int polls = 0; polls < 20000 && !card_.systemUnderTest().done; ++polls) {
            if (!(readReg(kStatus) & 1)) continue;
            const Words request = requestWords();
            Words completion = fn.answer(request);
            // Called after the function has answered, so a spoiled completion does not alter the
            // function's own state or its list of writes.
            if (tamper) tamper(request, completion);
            complete(completion);
        }
    }

    static std::string lspci(const std::string& args)
    {
        std::string out;
        // A pipe that cannot be opened gives an empty string, and the error output is discarded so
        // that only the decoded text is compared.
        if (FILE* p = popen(("lspci " + args + " 2>/dev/null").c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        return out;
    }
    static bool haveLspci() { return std::system("command -v lspci >/dev/null 2>&1") == 0; }
};

TEST_F(Enumerate, SizesRestoresWalksAndReadsTheWholeSpace)
{
    struct Case {
        bool extended;
        bool refusesExtended;
        size_t size;
        const char* lastRow;
        const char* dumpOption;
    };
    // The two 256-byte functions differ in how the first access past 0xFF ends, with zeros or with
    // Unsupported Request. Both must be sized as 256 bytes, and the refusal must not count as a
    // wrong completion.
    for (const Case& c : {Case{false, false, 256, "f0:", "-xxx"}, Case{false, true, 256, "f0:", "-xxx"},
                          Case{true, false, 4096, "ff0:", "-xxxx"}}) {
        SCOPED_TRACE(testing::Message() << c.size << (c.refusesExtended ? " refusing" : ""));
        card_.powerCycle();
        const std::string report = tempPath(c.extended ? "enum4096.report" : "enum256.report");
        card_.settings().sutReport = report;
        bringLinkUp();
        FakeFunction fn(c.extended, c.refusesExtended);
        // A copy from before the enumeration, so that any register left at its probe value shows
        // up as a difference.
        const FakeFunction untouched = fn;
        serve(fn);

        const auto sut = card_.systemUnderTest();
        ASSERT_TRUE(sut.done);
        EXPECT_EQ(sut.wrongCompletions, 0u);
        EXPECT_EQ(sut.timeouts, 0u);
        EXPECT_EQ(fn.space, untouched.space) << "every probe restored";
        using W = FakeFunction::Write;
        // Each address register is probed with all ones and then given back the value it held,
        // here 0xFE000000 for BAR 0. The order of the list is checked as well as its content.
        std::vector<W> expected{{0x10, 0xF, 0xFFFFFFFF}, {0x10, 0xF, 0xFE000000}};
        for (uint16_t bar = 0x14; bar <= 0x24; bar += 4) {
            expected.push_back({bar, 0xF, 0xFFFFFFFF});
            expected.push_back({bar, 0xF, 0});
        }
        expected.push_back({0x30, 0xF, 0xFFFFFFFE});  // the ROM, its enable bit left clear
        expected.push_back({0x30, 0xF, 0});
        expected.push_back({0x04, 0x3, 0x0007});      // Command, bytes 0..1 only
        expected.push_back({0x04, 0x3, 0x0000});
        EXPECT_EQ(fn.writes, expected);
        // The space the system collected must equal the function's own, cut to the size it should
        // have discovered.
        EXPECT_EQ(sut.configSpace, std::vector<uint8_t>(fn.space.begin(), fn.space.begin() + c.size));

        const std::string text = slurp(report);
        EXPECT_EQ(text, sut.report);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), "01:00.0 Class 0200: Device 8086:10c9 (rev 01)\n");
        EXPECT_NE(text.find("\n00: 86 80 c9 10 00 00 10 00 01 00 00 02 00 00 00 00\n"
                            "10: 00 00 00 fe 00 00 00 00 00 00 00 00 00 00 00 00\n"),
                  std::string::npos);
        EXPECT_NE(text.find(std::string("\n") + c.lastRow + " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                            "\nwrong completions: 0\n"),
                  std::string::npos);
        EXPECT_EQ(text.find("100:") != std::string::npos, c.extended);

        if (!haveLspci()) continue;
        // lspci reads the dump back byte for byte
        const std::string rows = text.substr(text.find('\n') + 1, text.find("\nwrong") - text.find('\n'));
        // The dump rows are taken up to and including the blank line before the count, because
        // lspci ends a device with one too. The first line is left out of them since lspci -n
        // words it differently.
        EXPECT_EQ(lspci("-n -F " + report + " " + c.dumpOption), "01:00.0 0200: 8086:10c9 (rev 01)\n" + rows);
    }
    // Skipping comes after the loop, so without lspci all the other checks have still run for the
    // three functions.
    if (!haveLspci()) GTEST_SKIP() << "no lspci to decode the reports";
}

TEST_F(Enumerate, AWrongTagIsCountedAndItsReadFails)
{
    bringLinkUp();
    FakeFunction fn(false);
    serve(fn, [](const Words& request, Words& completion) {
        if (request[0] != 0x04000001) return;
        const uint32_t offset = request[2] & 0xFFF;
        // Flipping the lowest tag bit guarantees a tag different from the request's. It applies to
        // any read of offset 0x3C, so a count of 1 below also shows that the offset was answered
        // only once.
        if (offset == 0x3C) completion[2] ^= 0x100;  // tag + 1
    });
    const auto sut = card_.systemUnderTest();
    ASSERT_TRUE(sut.done);
    EXPECT_EQ(sut.wrongCompletions, 1u);
    ASSERT_EQ(sut.configSpace.size(), 256u);
    // A failed read leaves all ones in the four bytes of its dword, while its neighbours, such as
    // 0x34, keep the values they were read with.
    EXPECT_EQ(sut.configSpace[0x3C], 0xFF);
    EXPECT_EQ(sut.configSpace[0x3F], 0xFF);
    EXPECT_EQ(sut.configSpace[0x34], 0x40);
    EXPECT_EQ(sut.report.substr(sut.report.size() - 22), "\nwrong completions: 1\n");
}

TEST_F(Enumerate, KeepsAskingForTheIdsUntilAnswered)
{
    bringLinkUp();
    // Three waits of 50 ms end about 150 ms after the link came up. The extra 10 us, with the 125
    // us already spent on the link write, covers the short pauses between requests. The fourth
    // read then carries tag 3, as each attempt takes a new tag.
    clock_.advanceUs(3 * 50000 + 10);  // three reads given up on
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x04000001, 0x0000030F, 0x01000000, 0}));
    EXPECT_EQ(card_.systemUnderTest().timeouts, 3u);
}

}  // namespace

namespace {

TEST_F(Enumerate, TimeOutZeroWaitsForTheCompletionWithoutLimit)
{
    card_.settings().sutCompletionTimeoutMs = 0;
    bringLinkUp();
    // The unsigned long long factor is needed because 3,600,000,000 does not fit in a 32-bit int.
    clock_.advanceUs(3600ull * 1000 * 1000);  // an hour of card time: still the first request
    ASSERT_EQ(readReg(kStatus), 1u);
    EXPECT_EQ(requestWords(), (Words{0x04000001, 0x0000000F, 0x01000000, 0}));
    const cardsim::SutStatus s = card_.systemUnderTest();
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.timeouts, 0u);
}

}  // namespace
