/*
 * Drives the library's start, link training, shutdown and trained-link query against a simulated
 * card, and compares the returned status with the traces a call leaves: log text, standard output,
 * register writes, display text, open connections and USB transfers. A test first shapes the
 * surroundings (card settings, ini file, image file), then calls init, because the start is what
 * takes them in. Log text accumulates over the calls of one test, so checks on a later call cut
 * the log at the last or first line that belongs to it. Library state also carries over between
 * calls, which the repeated start and the shutdown tests depend on.
 */
#include "bios_test.h"

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using quortest::BiosTest;

// Heads the log of an initialisation, successful or not, and is repeated by a second one. A
// shutdown on its own does not write it.
const char* const kBanner =
    "****************************************\n"
    "*** Quorant KEL Bios SW Version 3.7 ***\n"
    "****************************************\n";

// Counts matches that do not overlap, since the search resumes behind the previous match. The text
// searched for must not be empty: an empty match would not advance the position and the loop would
// not end.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class Lifecycle : public BiosTest {
protected:
    void SetUp() override
    {
        BiosTest::SetUp();
        // Thirty milliseconds of training make the link come up late enough that the log of a
        // normal start shows two "No link yet" polls before "Link active". With another value the
        // full log comparison below would no longer match.
        card().settings().linkTrainingMs = 30;
    }
};

TEST_F(Lifecycle, NoCardAndTimeoutZeroTriesOnce)
{
    card().setPresent(false);
    // Neither 9 is a result the test expects, so finding 1 in both afterwards proves that a failed
    // start still writes its outputs.
    uint32_t speed = 9, link = 9;
    EXPECT_EQ(PCIEKELInitHardwareDriver(0, &speed, &link), PCIEKEL_STATUS_HW_INIT_FAILED);
    EXPECT_EQ(logText(), std::string(kBanner) +
                             "PCIEKELInitHardwareDriver (timeout=0ms)\n"
                             "Establishing USB connection(timeout=0ms)  .failed.\n"
                             "\nERROR: Device could not be opened (timeout after 0ms)\nCheck USB connection\n");
    EXPECT_EQ(speed, 1u);
    EXPECT_EQ(link, 1u);
    // A timeout of 0 still makes one attempt, and that attempt costs one 200 ms sleep on the
    // test's clock.
    EXPECT_EQ(clock_.sleepCount(), 1u);
    EXPECT_EQ(clock_.sleptMs(), 200u);
}

TEST_F(Lifecycle, NoCardAndTimeout1000TriesFiveTimes)
{
    card().setPresent(false);
    EXPECT_EQ(init(1000), PCIEKEL_STATUS_HW_INIT_FAILED);
    const std::string log = logText();
    // Each attempt takes 200 ms, so 1000 ms gives 1000 / 200 = 5 attempts. The first is announced
    // by the "Establishing" line, which leaves 4 "Retrying" lines.
    EXPECT_EQ(count(log, "failed.\n"), 5u);
    EXPECT_EQ(count(log, "Retrying opening device  ."), 4u);
    EXPECT_NE(log.find("failed.\nRetrying opening device  .failed.\n"), std::string::npos);
    EXPECT_EQ(clock_.sleptMs(), 1000u);
}

TEST_F(Lifecycle, FirstInitialisationWithoutIniFile)
{
    EXPECT_EQ(init(1000), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(configuredSpeed, 3u);
    EXPECT_EQ(linkSpeed, 3u);
    // The whole log is compared, so the order of the start's steps is fixed along with their
    // wording. The number in "No link yet(1)" differs from the 0 logged when the system under test
    // has no power.
    EXPECT_EQ(logText(), std::string(kBanner) +
                             "PCIEKELInitHardwareDriver (timeout=1000ms)\n"
                             "Establishing USB connection(timeout=1000ms)  .\n"
                             "USB connection to KEL card established\n"
                             "Loading Fpga image.\n"
                             "Fpga image loaded.\n"
                             "Fpga version 3.7\n"
                             "Warning: File kelbios.ini could not be opened.\n"
                             "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"
                             "Interrupts disabled\n"
                             "Update Period for FC  .OK\n"
                             "Replay timer  .OK\n"
                             "Completion timeout set to 0x7ff\n"
                             "Resend period set to 0x20 clock cycles\n"
                             "OK\n"
                             "Credits programmed\n"
                             "Gen3 speed set\n"
                             "Capable link width set to x1\n"
                             "Receiver detection set to lanes 0-0\n"
                             "Link forced to idle\n"
                             "Activated SW mode for config accesses\n"
                             "Linktraining started(timeout=1000ms)  .\n"
                             "Waiting for linkup  .\n"
                             "No link yet(1)  .\n"
                             "Checking linkstate  .\n"
                             "No link yet(1)  .\n"
                             "Checking linkstate  .\n"
                             "Speed register value = 0xe0810000\n"
                             "Link active (x1 @ 8.0GT/s)\n");
    // no ini file: the transmitter settings and SETTINGS_DONE are left alone
    EXPECT_TRUE(writesTo(0x1F).empty());
    // The display text is four characters: speed digit, x, and the width padded with a blank when
    // it has one digit. Width 16 fills the field as "3x16".
    EXPECT_EQ(card().displayText(), "3x1 ");
    // the fixed link-layer values
    EXPECT_EQ(writesTo(0x050002), std::vector<uint32_t>{25});
    EXPECT_EQ(writesTo(0x1D0000), std::vector<uint32_t>{0x186A0000});
    EXPECT_EQ(writesTo(0x010001), std::vector<uint32_t>{0x7FF});
    EXPECT_EQ(writesTo(0x05001F), std::vector<uint32_t>{0x20});
    // The same six values go to two adjoining register blocks, 0x05000F to 0x050014 and 0x050015
    // to 0x05001A, one write per register. For i = 1 both 0x050010 and 0x050016 receive 0x100.
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t credit[6] = {3, 0x100, 1, 0x100, 2, 0};
        EXPECT_EQ(writesTo(0x05000F + i), std::vector<uint32_t>{credit[i]});
        EXPECT_EQ(writesTo(0x050015 + i), std::vector<uint32_t>{credit[i]});
    }
    // Order matters here: the comparison covers all three writes in sequence. A start that finds
    // no link ends at 0x400, so 0x600 belongs to the successful path.
    EXPECT_EQ(writesTo(0x020003), (std::vector<uint32_t>{0x800, 0x400, 0x600}));
    EXPECT_EQ(writesTo(0x1F2029), std::vector<uint32_t>{1});
}

TEST_F(Lifecycle, WidthSixteenProgramsEveryLane)
{
    writeIni("linkwidth = 16\n");
    EXPECT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    // One bit per lane: sixteen lanes set bits 0 to 15, giving 0xFFFF, in step with the "lanes
    // 0-15" log line. The next value is the width itself shifted left by 16, 16 << 16 = 0x100000.
    EXPECT_EQ(writesTo(0x020000), std::vector<uint32_t>{0xFFFF});
    EXPECT_EQ(writesTo(0x020001), std::vector<uint32_t>{0x100000});
    const std::string log = logText();
    EXPECT_NE(log.find("Capabilities: Linkspeed=8.0GT/s Linkwidth=x16\n"), std::string::npos);
    EXPECT_NE(log.find("Receiver detection set to lanes 0-15\n"), std::string::npos);
    EXPECT_NE(log.find("Link active (x16 @ 8.0GT/s)\n"), std::string::npos);
    EXPECT_EQ(card().displayText(), "3x16");
}

TEST_F(Lifecycle, LowerSpeedIsProgrammedAndReported)
{
    // Two settings share a line here, without blanks around the equals signs and without a final
    // newline, unlike the spaced form in the width test. Both forms have to be accepted.
    writeIni("linkspeed=2 linkwidth=4");
    EXPECT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(configuredSpeed, 2u);
    EXPECT_EQ(linkSpeed, 2u);
    const std::string log = logText();
    // The capability line writes this speed as 5GT/s while the link line writes 5.0GT/s. Including
    // the start of the following line also pins that nothing comes after the width.
    EXPECT_NE(log.find("Capabilities: Linkspeed=5GT/s Linkwidth=x4\nInterrupts"), std::string::npos);
    EXPECT_NE(log.find("Gen2 speed set\n"), std::string::npos);
    EXPECT_NE(log.find("Link active (x4 @ 5.0GT/s)\n"), std::string::npos);
    EXPECT_EQ(card().displayText(), "2x4 ");
}

TEST_F(Lifecycle, LinkThatNeverComesUp)
{
    card().settings().sutPowered = false;
    // The card itself is present, so the connection and the image load succeed and the zero
    // timeout is felt in link training: one poll, then the error.
    EXPECT_EQ(init(0), PCIEKEL_STATUS_HW_INIT_FAILED);
    std::string log = logText();
    EXPECT_EQ(log.substr(log.find("Linktraining")),
              "Linktraining started(timeout=0ms)  .\n"
              "Waiting for linkup  .\n"
              "No link yet(0)  .\n"
              "\nERROR: Could not establish link (timeout=0ms)\n");
    // The configured speed is reported even though the start fails; the link speed falls back to
    // 1.
    EXPECT_EQ(configuredSpeed, 3u);
    EXPECT_EQ(linkSpeed, 1u);
    EXPECT_EQ(writesTo(0x020003).back(), 0x400u);  // LINK_CONTROL stays at 0x400
}

TEST_F(Lifecycle, LinkTimeoutHundredPollsFiveTimes)
{
    card().settings().sutPowered = false;
    EXPECT_EQ(init(100), PCIEKEL_STATUS_HW_INIT_FAILED);
    const std::string log = logText();
    // Five polls within 100 ms, with a "Checking linkstate" line between one poll and the next,
    // hence 4 of those.
    EXPECT_EQ(count(log, "No link yet(0)  .\n"), 5u);
    EXPECT_EQ(count(log, "Checking linkstate  .\n"), 4u);
    EXPECT_NE(log.find("\nERROR: Could not establish link (timeout=100ms)\n"), std::string::npos);
}

TEST_F(Lifecycle, NoCurrentSpeedBitsCountsAsTheSlowestSpeed)
{
    card().settings().reportCurrentSpeed = false;
    EXPECT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(linkSpeed, 1u);
    const std::string log = logText();
    EXPECT_EQ(log.find("Link active"), std::string::npos);
    // Differs from the normal 0xe0810000 in bit 23 alone. With that bit clear the start still
    // succeeds, but reports speed 1 and logs no "Link active" line.
    EXPECT_NE(log.find("Speed register value = 0xe0010000\n"), std::string::npos);
    EXPECT_EQ(card().displayText(), "1x1 ");
}

TEST_F(Lifecycle, SecondInitialisationSkipsTheImageLoad)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    removeImage();  // a second load would fail without it
    // Drops the first start's transfers, so that the empty list for endpoint 0x08 below speaks for
    // the second start alone. That endpoint carries the image.
    card().clearTransfers();
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    const std::string log = logText();
    EXPECT_EQ(count(log, "Loading Fpga image.\n"), 1u);
    EXPECT_EQ(count(log, "Fpga image already loaded.\n"), 1u);
    EXPECT_TRUE(transfersOn(0x08).empty());
    EXPECT_EQ(count(log, kBanner), 2u);
}

TEST_F(Lifecycle, FirstInitialisationLoadsEvenWhenTheCardHoldsTheImage)
{
    // The card claims a loaded design before the library has loaded one. Skipping the load depends
    // on an earlier successful start, not on this state, so the full image still goes out.
    card().setFpgaConfigured(true);
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    EXPECT_NE(logText().find("Loading Fpga image.\n"), std::string::npos);
    EXPECT_EQ(transfersOn(0x08).size(), 41925u);
}

TEST_F(Lifecycle, ShutdownWithoutInitialisation)
{
    EXPECT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_SUCCESS);
    // Without a start there is no connection to use: the call logs its name, succeeds, and leaves
    // display and USB untouched.
    EXPECT_EQ(logText(), "PCIEKELCloseHardwareDriver\n");
    EXPECT_EQ(card().displayText(), "");
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(Lifecycle, ShutdownShowsStopAndClosesTheConnection)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_SUCCESS);
    const std::string log = logText();
    EXPECT_EQ(log.substr(log.find("PCIEKELCloseHardwareDriver")), "PCIEKELCloseHardwareDriver\nDevice closed\n\n\n");
    EXPECT_EQ(card().displayText(), "Stop");
    EXPECT_EQ(card().openConnections(), 0u);
}

TEST_F(Lifecycle, ShutdownReportsACompletionTimeoutError)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    // Bit 0 marks the error and the tag starts at bit 4: 0x5A << 4 puts 0x5A, decimal 90, where
    // the log's "Tag Field" line takes it from.
    card().setFpgaRegister(0x1F2040, 0x1 | (0x5A << 4));
    // The two times are counted in 8 ns steps: 125 * 8 = 1000 ns for the completion and 3 * 8 = 24
    // ns between the requests.
    card().setFpgaRegister(0x1F2041, 125);
    card().setFpgaRegister(0x1F2042, 3);
    // The detected error changes the status but does not cut the shutdown short: the display still
    // shows "Stop" and the connection is closed.
    EXPECT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_TIMEOUT);
    const std::string log = logText();
    EXPECT_EQ(log.substr(log.find("PCIEKELCloseHardwareDriver")),
              "PCIEKELCloseHardwareDriver\n"
              "Completion Time Out Error Detected...\n"
              "New Config Request with same Tag is received even before the Completion is sent for the old Config "
              "Request.\n"
              "Tag Field of Configuration Requests = 90.\n"
              "Time taken by KEL to send the Completion = 1000.000000ns.\n"
              "Time between two Configuration Requests = 24.000000ns.\n"
              "Device closed\n\n\n");
    EXPECT_EQ(card().displayText(), "Stop");
    EXPECT_EQ(card().openConnections(), 0u);
}

TEST_F(Lifecycle, ShutdownStopsWhenTheErrorStatusCannotBeRead)
{
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    // Fails the first transfer on endpoint 0x82 after this point, which hits the shutdown's read
    // of the error status. The shutdown then returns early, so the display keeps the link text and
    // the connection stays open.
    card().injectFault({0x82, 1, cardsim::FaultKind::Fail});
    EXPECT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_REG_READ_FAILED);
    EXPECT_EQ(card().displayText(), "3x1 ");
    EXPECT_EQ(card().openConnections(), 1u);
}

TEST_F(Lifecycle, UnsupportedEntryPointsAnswerNotSupported)
{
    EXPECT_EQ(PCIEKELEnableOptionRom(), PCIEKEL_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PCIKEELDisableOptionRom(1, 2, 3), PCIEKEL_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PCIEKELSetOptionRomLocation(0x1000u), PCIEKEL_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PCIEKELProgramOptionRomContents(nullptr, 0), PCIEKEL_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PCIEKELGenerateTLP("x", 1.5), PCIEKEL_STATUS_NOT_SUPPORTED);
    // These calls need no initialised card and leave no log line, not even their own name.
    EXPECT_EQ(logText(), "");
}

// One unusable image and the two texts it produces: logged goes to the log, mirrored to standard
// output, where the wording differs.
struct ImageCase {
    const char* what;
    long bytes;  // -1: no file
    const char* logged;
    const char* mirrored;
};

const ImageCase kBadImages[] = {
    {"missing", -1, "Fpga image not found.***ERROR***\n",
     "Hardware Initialization Failed:Fpga image not found ***ERROR***.\n"},
    {"empty", 0, "Fpga image not loaded.***ERROR***\n",
     "Hardware Initialization Failed:Fpga image not loaded ***ERROR***.\n"},
    {"too short", quortest::kGen3StreamBytes / 2, "Fpga image not loaded.***ERROR***\n",
     "Hardware Initialization Failed:Fpga image not loaded ***ERROR***.\n"},
};

TEST_F(Lifecycle, BadImagesFailTheInitialisation)
{
    for (const auto& c : kBadImages) {
        removeImage();
        if (c.bytes >= 0) writeImage(static_cast<size_t>(c.bytes));
        testing::internal::CaptureStdout();
        EXPECT_EQ(init(), PCIEKEL_STATUS_HW_INIT_FAILED) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string log = logText();
        // The log still holds the earlier rounds, so rfind picks the latest load. Comparing
        // through to the end of the log also shows that the start goes no further after the
        // failure.
        EXPECT_EQ(log.substr(log.rfind("Loading Fpga image.\n")), std::string("Loading Fpga image.\n") + c.logged)
            << c.what;
        EXPECT_EQ(out.substr(out.rfind("Loading Fpga image.\n")), std::string("Loading Fpga image.\n") + c.mirrored)
            << c.what;
    }
    writeImage(quortest::kGen3StreamBytes);
}

// Things in the image's place that hold no design: a named pipe (whose open
// would wait for a writer for ever), a folder, and an empty file while the
// FPGA still holds a design from before (nothing would be loaded, yet the
// done pin is high).
struct NoDesign {
    const char* what;
    // A plain function pointer, which the lambdas convert to because they capture nothing. An
    // ASSERT failing inside one returns from that lambda, not from the test.
    void (*make)();
};

const NoDesign kNoDesigns[] = {
#if !defined(_WIN32)  // no named pipes in the file system there
    {"named pipe", [] { ASSERT_EQ(::mkfifo("gen3_ex_kel.rbf", 0600), 0); }},
#endif
    {"folder", [] { ASSERT_EQ(::mkdir("gen3_ex_kel.rbf", 0700), 0); }},
    {"empty file, FPGA configured", [] { std::ofstream("gen3_ex_kel.rbf", std::ios::binary); }},
};

TEST_F(Lifecycle, ImageWithoutADesignIsNotLoaded)
{
    for (const auto& c : kNoDesigns) {
        // Clears what the previous round left, since mkfifo and mkdir fail on an existing name.
        // The folder is taken away by the rmdir at the end of its round; on the pipe or the file
        // that call fails without effect.
        removeImage();
        c.make();
        card().setFpgaConfigured(true);
        testing::internal::CaptureStdout();
        EXPECT_EQ(init(), PCIEKEL_STATUS_HW_INIT_FAILED) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string log = logText();
        EXPECT_EQ(log.substr(log.rfind("Loading Fpga image.\n")),
                  "Loading Fpga image.\nFpga image not loaded.***ERROR***\n")
            << c.what;
        EXPECT_EQ(out.substr(out.rfind("Loading Fpga image.\n")),
                  "Loading Fpga image.\nHardware Initialization Failed:Fpga image not loaded ***ERROR***.\n")
            << c.what;
        // The image is rejected before any stream begins, so a design already in the FPGA cannot
        // pass for a successful load.
        EXPECT_EQ(card().streamsStarted(), 0u) << c.what;
        ::rmdir("gen3_ex_kel.rbf");
    }
    removeImage();
    writeImage(quortest::kGen3StreamBytes);
}

TEST_F(Lifecycle, OperatorSeesTheMirroredMessages)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(init(500), PCIEKEL_STATUS_SUCCESS);
    // Standard output carries a selection of the log: the call's name, the ini file warning and
    // the register steps are absent, and the link training line additionally asks for the system
    // under test to be powered on.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kBanner) +
                  "Establishing USB connection(timeout=500ms)  .\n"
                  "USB connection to KEL card established\n"
                  "Loading Fpga image.\n"
                  "Fpga image loaded.\n"
                  "Fpga version 3.7\n"
                  "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"
                  "Linktraining started. Please power on the system under test.(timeout=500ms)  .\n"
                  "Link active (x1 @ 8.0GT/s)\n");
}

TEST_F(Lifecycle, TrainedLinkIsWhatTheSystemUnderTestAllowed)
{
    // Recognisable values that must survive the failing call: unlike a failed start, this query
    // leaves its outputs alone.
    uint32_t speed = 77, width = 77;
    EXPECT_EQ(PCIEKELGetTrainedLink(&speed, &width), PCIEKEL_STATUS_REG_READ_FAILED);  // nothing initialised
    EXPECT_EQ(speed, 77u);
    EXPECT_EQ(width, 77u);

    writeIni("linkspeed=3 linkwidth=8");
    // The ini file asks for speed 3 and width 8 but the other side allows 2 and 4, so the query
    // must return the trained 2 and 4 rather than the configured values.
    card().settings().sutMaxSpeed = 2;
    card().settings().sutMaxWidth = 4;
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(PCIEKELGetTrainedLink(&speed, &width), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(speed, 2u);
    EXPECT_EQ(width, 4u);

    ASSERT_EQ(PCIEKELCloseHardwareDriver(), PCIEKEL_STATUS_SUCCESS);
    // Closing puts the query back to the failure it gave before the first start.
    EXPECT_EQ(PCIEKELGetTrainedLink(&speed, &width), PCIEKEL_STATUS_REG_READ_FAILED);
}

}  // namespace
