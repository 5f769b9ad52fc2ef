#include "bios_test.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using quortest::BiosTest;
using Words = std::vector<uint32_t>;

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The BIOS brought up against a system under test that sends the requests
// of a script (or none).
class RequestService : public BiosTest {
protected:
    void SetUp() override
    {
        BiosTest::SetUp();
        card().settings().linkTrainingMs = 0;
        card().settings().sut = "none";
    }
    void bringUpWithScript(const std::string& lines)
    {
        std::ofstream("requests.txt") << lines;
        card().settings().sut = "script:requests.txt";
        ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    }
    // The log from the first request call on.
    std::string serviceLog()
    {
        const std::string log = logText();
        const size_t at = log.find("PCIEKELReadConfigRequest");
        return at == std::string::npos ? std::string() : log.substr(at);
    }
    _PCIEKEL_STATUS_t fetch(uint32_t timeout, Words& words, uint32_t known = 3)
    {
        words.assign(4, 0);
        length = 0;
        return PCIEKELReadConfigRequest(0, timeout, &length, words.data(), &known, &speed);
    }
    uint32_t length = 0;
    uint32_t speed = 0;
};

const Words kCfgRead{0x04000001, 0x0000050f, 0x01000010, 0x00000000};
const Words kCplD{0x4a000001, 0x01000004, 0x00000500, 0x44332211};

TEST_F(RequestService, WaitingRequestIsFetchedAndFoldedWithItsCompletion)
{
    bringUpWithScript("# one read\n04000001 0000050f 01000010 00000000\n");
    Words words;
    ASSERT_EQ(fetch(0, words), PCIEKEL_STATUS_SUCCESS);  // already waiting: no time-out check
    EXPECT_EQ(words, kCfgRead);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(speed, 3u);
    ASSERT_EQ(PCIEKELWriteConfigCompletion(kCplD.data(), 16, 1000), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(serviceLog(),
              "PCIEKELReadConfigRequest (timeout=0ms)\n"
              "Config Request received\n"
              "Request   : 04000001 0000050f 01000010 00000000\n"
              "PCIEKELWriteConfigCompletion (timeout=1000ms)\n"
              "Completion: 4a000001 01000004 00000500 44332211 CfgRead  ID=100 reg=010 data=11223344 \n"
              "  Completion has been sent 1\n");
    EXPECT_EQ(writesTo(0x1F2029).back(), 3u);
    EXPECT_NE(card().systemUnderTest().report.find("4a000001 01000004 00000500 44332211"), std::string::npos);
}

TEST_F(RequestService, TimeoutZeroWithNothingWaitingReadsTheStatusOnce)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    card().clearTransfers();
    Words words{1, 2, 3, 4};
    length = 77;
    uint32_t known = 3;
    EXPECT_EQ(PCIEKELReadConfigRequest(0, 0, &length, words.data(), &known, &speed), PCIEKEL_STATUS_TIMEOUT);
    EXPECT_EQ(serviceLog(), "PCIEKELReadConfigRequest (timeout=0ms)\nERROR: No request received within 0ms (timeout)\n");
    EXPECT_EQ(length, 77u);  // kept on failure
    EXPECT_EQ(speed, 3u);    // set before the wait
    // two register reads: LINK_SPEED, then CFG_REQUEST_STATUS once
    EXPECT_EQ(transfersOn(0x04).size(), 2u);
    EXPECT_EQ(transfersOn(0x04)[1].data, (std::vector<uint8_t>{0x00, 0x1F, 0x20, 0x2A, 0, 0, 0, 1}));
}

TEST_F(RequestService, LongWaitWritesAProgressLineEveryThousandPolls)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    Words words;
    EXPECT_EQ(fetch(300, words), PCIEKEL_STATUS_TIMEOUT);
    // each poll, its command and reply in flight together, costs one bus
    // round trip (125 us) on the virtual clock; the count starts before the
    // LINK_SPEED read
    const std::string log = serviceLog();
    EXPECT_EQ(count(log, "No request received: iteration number = "), 2u);
    EXPECT_NE(log.find("No request received: iteration number = 1000  time taken = 125 ms\n"), std::string::npos) << log;
    EXPECT_NE(log.find("No request received: iteration number = 2000  time taken = 250 ms\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR: No request received within 300ms (timeout)\n"), std::string::npos);
}

TEST_F(RequestService, SpeedLineOnlyWhenTheSpeedDiffersFromTheKnownOne)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    Words words;
    testing::internal::CaptureStdout();
    fetch(0, words, 3);
    fetch(0, words, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(logText(), "Link speed is changed to 8.0GT/s\n"), 1u);
    EXPECT_EQ(out, "Link speed is changed to 8.0GT/s\n");

    card().settings().reportCurrentSpeed = false;
    uint32_t same = 3;
    PCIEKELReadConfigRequest(0, 0, &length, words.data(), &same, &same);  // both arguments one word
    EXPECT_EQ(same, 1u);
    EXPECT_EQ(count(logText(), "Link speed is changed"), 1u);
}

TEST_F(RequestService, CompletionWordsAreTheByteCountInWholeDwords)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    const Words completion{0x0a000000, 0x01000004, 0x00000600, 0xAAAAAAAA};
    const struct {
        uint32_t bytes;
        size_t words;
    } cases[] = {{12, 3}, {14, 3}, {3, 0}, {0, 0}};
    for (const auto& c : cases) {
        card().clearTransfers();
        EXPECT_EQ(PCIEKELWriteConfigCompletion(completion.data(), c.bytes, 100), PCIEKEL_STATUS_SUCCESS) << c.bytes;
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(writesTo(0x1F202F + i).size(), i < c.words ? 1u : 0u) << c.bytes << " word " << i;
        EXPECT_EQ(writesTo(0x1F2029), std::vector<uint32_t>{3}) << c.bytes;  // the trigger goes out every time
    }
    const std::string log = logText();
    // 12 and 14 bytes: the same three words; the trace sees the rest as no dword
    EXPECT_EQ(count(log, "Completion: 0a000000 01000004 00000600 >> Cpl    L=0 Tag=06 reqID=000 cplID=100\n"), 2u)
        << log;
    EXPECT_NE(log.find("Completion: >> *** short packet (length=3)\n"), std::string::npos);
}

TEST_F(RequestService, OverlongCompletionNeverReachesTheErrorRegisters)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    const Words completion(32, 0xFFFFFFFF);
    card().clearTransfers();
    EXPECT_EQ(PCIEKELWriteConfigCompletion(completion.data(), 128, 100), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(writesTo(0x1F203F), std::vector<uint32_t>{0xFFFFFFFF});  // the last completion register
    for (uint32_t a = 0x1F2040; a < 0x1F204F; ++a) EXPECT_TRUE(writesTo(a).empty()) << std::hex << a;
}

TEST_F(RequestService, CompletionCounterGoesOnAcrossInitialisations)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    ASSERT_EQ(PCIEKELWriteConfigCompletion(kCplD.data(), 16, 100), PCIEKEL_STATUS_SUCCESS);
    ASSERT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_SUCCESS);
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    ASSERT_EQ(PCIEKELWriteConfigCompletion(kCplD.data(), 16, 100), PCIEKEL_STATUS_SUCCESS);
    const std::string log = logText();
    EXPECT_NE(log.find("  Completion has been sent 1\n"), std::string::npos);
    EXPECT_NE(log.find("  Completion has been sent 2\n"), std::string::npos);
}

TEST_F(RequestService, CompletionThatIsNeverSentTimesOut)
{
    card().settings().completionNeverSent = true;
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(PCIEKELWriteConfigCompletion(kCplD.data(), 16, 5), PCIEKEL_STATUS_TIMEOUT);
    const std::string log = logText();
    EXPECT_EQ(log.substr(log.size() - 48), "ERROR: Completion not sent within 5ms (timeout)\n");
    EXPECT_EQ(count(log, "Completion has been sent"), 0u);
}

TEST_F(RequestService, CallsBeforeAnyInitialisationFailCleanly)
{
    Words words(4, 0);
    uint32_t known = 3;
    EXPECT_EQ(PCIEKELReadConfigRequest(0, 0, &length, words.data(), &known, &speed), PCIEKEL_STATUS_REG_READ_FAILED);
    EXPECT_EQ(PCIEKELWriteConfigCompletion(kCplD.data(), 16, 0), PCIEKEL_STATUS_REG_WRITE_FAILED);
    EXPECT_EQ(logText(), "");
}

TEST_F(RequestService, ClosedConnectionGivesRegisterStatuses)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    ASSERT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_SUCCESS);
    Words words;
    EXPECT_EQ(fetch(0, words), PCIEKEL_STATUS_REG_READ_FAILED);
    EXPECT_EQ(PCIEKELWriteConfigCompletion(kCplD.data(), 16, 0), PCIEKEL_STATUS_REG_WRITE_FAILED);
}

// The header words are read, and the completion words written, as one run
// each: a failure in any word of a run ends the call as a failure of that
// word alone would, with the log as far as that word and no later word of
// the run reaching the card.
TEST_F(RequestService, AFailureInAnyWordOfARunEndsTheCallThere)
{
    constexpr uint32_t kRequestWord0 = 0x1F202B, kCompletionWord0 = 0x1F202F;
    for (uint32_t word = 0; word < 4; ++word) {
        SCOPED_TRACE("word " + std::to_string(word));
        bringUpWithScript("04000001 0000050f 01000010 00000000\n");
        card().clearTransfers();
        // The request's transfers: LINK_SPEED and the status, then the run;
        // the reply of the header word fails.
        card().injectFault({0x82, 3 + word, cardsim::FaultKind::Short, 1});
        Words words;
        const size_t logBefore = logText().size();
        EXPECT_EQ(fetch(0, words), PCIEKEL_STATUS_REG_READ_FAILED);
        EXPECT_EQ(logText().substr(logBefore), "PCIEKELReadConfigRequest (timeout=0ms)\nConfig Request received\n");
        for (uint32_t later = word + 1; later < 4; ++later) {
            const uint32_t a = kRequestWord0 + later;
            const std::vector<uint8_t> readCommand{0, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                                                   static_cast<uint8_t>(a), 0, 0, 0, 1};
            for (const auto& t : transfersOn(0x04)) EXPECT_NE(t.data, readCommand) << "word " << later;
        }

        card().clearTransfers();
        card().injectFault({0x04, 1 + word, cardsim::FaultKind::Fail});
        const size_t completionLogBefore = logText().size();
        EXPECT_EQ(PCIEKELWriteConfigCompletion(kCplD.data(), 16, 100), PCIEKEL_STATUS_REG_WRITE_FAILED);
        std::string listed = "PCIEKELWriteConfigCompletion (timeout=100ms)\nCompletion: ";
        for (uint32_t i = 0; i <= word; ++i) {
            char text[10];
            std::snprintf(text, sizeof text, "%08x ", kCplD[i]);
            listed += text;
        }
        EXPECT_EQ(logText().substr(completionLogBefore), listed);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(writesTo(kCompletionWord0 + i).size(), i < word ? 1u : 0u) << "completion word " << i;
        ASSERT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_SUCCESS);
    }
}

}  // namespace
