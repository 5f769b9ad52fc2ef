// The capture is checked the way its users read it: tshark must decode every
// record as it decodes a Linux usbmon capture, with the bytes the kit moved.
#include "tshark_reading.h"

#include <gtest/gtest.h>

namespace {

using namespace capture_test;

// Each test captures into its own file through cap_, with time under its control. Tests feed
// transfers to the running capture and then read the file back, either as raw bytes or through
// tshark.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The virtual clock must be in place before the first submission, whose time stamp the
        // tests compare exactly: kStartUs shows up as second 1700000000, microsecond 123456.
        quor::platform::setClock(&clock_);
        path_ = dir_.file("kit.pcap");
        ASSERT_TRUE(UsbmonCapture::start(path_));
        // Borrowed pointer: the fixture never frees it. If an assertion in SetUp fails, the test
        // body does not run, so tests may use cap_ without checking it.
        cap_ = UsbmonCapture::active();
        ASSERT_NE(cap_, nullptr);
    }
    void TearDown() override
    {
        // Stop before taking the clock away: clock_ is a member of this fixture and dies with it,
        // so the platform must not keep pointing at it.
        UsbmonCapture::stop();
        quor::platform::setClock(nullptr);
    }

    // Records one whole transfer as two records, a submission carrying the OUT bytes and a
    // completion carrying the IN bytes. The id returned by submit() ties the two together, and t
    // must be the same for both.
    void transfer(const CapturedTransfer& t, const uint8_t* out, TransferStatus status, const uint8_t* in,
                  uint32_t transferred)
    {
        const uint64_t id = cap_->submit(t, out);
        // Puts completion 250 us after submission. Nothing else in this fixture moves the clock,
        // so the next transfer is submitted at the very time the previous one completed.
        clock_.advanceUs(250);
        cap_->complete(id, t, status, in, transferred);
    }

    TempDir dir_;
    quor::platform::VirtualClock clock_{kStartUs};
    std::string path_;
    UsbmonCapture* cap_ = nullptr;
};

// Fields are request type, request, value, index and length. Bit 7 of the request type gives the
// direction, so 0x40 sends and 0xC0 reads. The value 0x1234 has two different bytes, which makes a
// wrong byte order visible: on the wire it is 34 12.
const SetupPacket kConnect{0x40, 0xB1, 0x1234, 0x0005, 4};
const SetupPacket kReadInfo{0xC0, 0xB8, 0x0000, 0x0100, 10};
const SetupPacket kNoData{0x40, 0xB2, 0x0001, 0x0002, 0};
const uint8_t kConn[] = {'C', 'o', 'n', 'n'};
const uint8_t kInfo[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const uint8_t kBulkOut[] = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
const uint8_t kBulkIn[] = {0x12, 0x34, 0x56, 0x78};

// Needs no tshark, so the byte layout is checked even on machines where the decoding tests are
// skipped.
TEST_F(CaptureTest, FileHeaderAndControlSubmissionAreUsbmonBytes)
{
    transfer(controlTransfer(kConnect), kConn, TransferStatus::Completed, nullptr, 4);

    // The file is read while the capture is still running, so records have to reach it without
    // waiting for stop().
    const std::string file = readFile(path_);
    // The explicit length is needed because the literal contains zero bytes; without it the string
    // would end after five bytes, at the first zero.
    const std::string header("\xd4\xc3\xb2\xa1\x02\x00\x04\x00"   // magic, version 2.4
                             "\x00\x00\x00\x00\x00\x00\x00\x00"   // zone, accuracy
                             "\x00\x00\x04\x00\xdc\x00\x00\x00",  // snaplen 262144, link type 220
                             24);
    ASSERT_GE(file.size(), header.size());
    EXPECT_EQ(file.substr(0, 24), header);

    // A 16-byte pcap record header, the 64-byte usbmon header and 4 data bytes. Both record
    // lengths are 0x44 = 68 = 64 + 4, as they leave out the pcap record header itself. "Conn"
    // stays a literal of its own because C is a hex digit and would otherwise be taken into the
    // \x00 escape before it. The expected URB id is 1, so this must be the first transfer of the
    // capture.
    const std::string submission("\x00\xf1\x53\x65\x40\xe2\x01\x00\x44\x00\x00\x00\x44\x00\x00\x00"  // pcap record
                                 "\x01\x00\x00\x00\x00\x00\x00\x00"   // URB id
                                 "S\x02\x00\x07\x03\x00\x00\x00"      // type, control, ep 0, dev, bus, flags
                                 "\x00\xf1\x53\x65\x00\x00\x00\x00"   // seconds
                                 "\x40\xe2\x01\x00\x8d\xff\xff\xff"   // microseconds, -EINPROGRESS
                                 "\x04\x00\x00\x00\x04\x00\x00\x00"   // URB length, captured length
                                 "\x40\xb1\x34\x12\x05\x00\x04\x00"   // setup as on the wire
                                 "\x00\x00\x00\x00\x00\x00\x00\x00"   // interval, start frame
                                 "\x00\x00\x00\x00\x00\x00\x00\x00"   // transfer flags, ISO descriptors
                                 "Conn",
                                 16 + 64 + 4);
    EXPECT_EQ(file.substr(24, submission.size()), submission);

    const auto records = pcapRecords(file);
    // Each record here starts at the usbmon header, without its pcap record header: bytes 0 to 7
    // are the URB id and byte 8 is the type.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].size(), 64u);  // OUT data is not repeated in the completion
    EXPECT_EQ(records[1][8], 'C');
    EXPECT_EQ(records[1].substr(0, 8), records[0].substr(0, 8));  // same URB id
}

TEST_F(CaptureTest, TsharkDecodesEveryKindOfTransfer)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";

    // Every transfer completes before the next begins, so transfer n gives rows 2n and 2n + 1. The
    // seven calls below therefore have to stay in step with the fourteen rows of the expected
    // table.
    transfer(controlTransfer(kConnect), kConn, TransferStatus::Completed, nullptr, 4);
    transfer(controlTransfer(kReadInfo), nullptr, TransferStatus::Completed, kInfo, 10);
    transfer(pipeTransfer(0x04, kBulk, 12), kBulkOut, TransferStatus::Completed, nullptr, 12);
    transfer(pipeTransfer(0x82, kBulk, 512), nullptr, TransferStatus::Completed, kBulkIn, 4);
    transfer(pipeTransfer(0x82, kBulk, 512), nullptr, TransferStatus::Stalled, nullptr, 0);
    transfer(controlTransfer(kNoData), nullptr, TransferStatus::Completed, nullptr, 0);
    transfer(pipeTransfer(0x81, kInterrupt, 8), nullptr, TransferStatus::Completed, kBulkIn, 2);

    const std::vector<std::string> fields = {
        "usb.urb_id", "usb.urb_type", "usb.transfer_type", "usb.endpoint_address", "usb.device_address",
        "usb.bus_id", "usb.urb_status", "usb.urb_len", "usb.data_len", "usb.bmRequestType", "usb.setup.bRequest",
        "usb.setup.wValue", "usb.setup.wIndex", "usb.setup.wLength", "usb.data_fragment", "usb.control.Response",
        "usb.capdata", "usb.request_in", "frame.time_epoch", "_ws.malformed"};
    const auto rows = decode(dir_, path_, fields);

    struct Expected {
        const char* type;
        const char* transferType;
        const char* endpoint;
        const char* status;
        const char* urbLength;
        const char* requestType;
        const char* request;  // decimal, as tshark prints bRequest
        const char* value;
        const char* index;
        const char* length;
        const char* data;
    };
    // A submission shows the length asked for and status -115 (still in progress), a completion
    // the length moved and the final status. The bulk read asks for 512 and gets 4; the stalled
    // one gets 0 and -32. Setup fields are filled on control submissions alone. Data sits on the
    // submission for OUT and on the completion for IN.
    const Expected expected[] = {
        {"'S'", "0x02", "0x00", "-115", "4", "0x40", "177", "0x1234", "5", "4", "436f6e6e"},
        {"'C'", "0x02", "0x00", "0", "4", "", "", "", "", "", ""},
        {"'S'", "0x02", "0x80", "-115", "10", "0xc0", "184", "0x0000", "256", "10", ""},
        {"'C'", "0x02", "0x80", "0", "10", "", "", "", "", "", "0102030405060708090a"},
        {"'S'", "0x03", "0x04", "-115", "12", "", "", "", "", "", "800000100000000112345678"},
        {"'C'", "0x03", "0x04", "0", "12", "", "", "", "", "", ""},
        {"'S'", "0x03", "0x82", "-115", "512", "", "", "", "", "", ""},
        {"'C'", "0x03", "0x82", "0", "4", "", "", "", "", "", "12345678"},
        {"'S'", "0x03", "0x82", "-115", "512", "", "", "", "", "", ""},
        {"'C'", "0x03", "0x82", "-32", "0", "", "", "", "", "", ""},
        {"'S'", "0x02", "0x00", "-115", "0", "0x40", "178", "0x0001", "2", "0", ""},
        {"'C'", "0x02", "0x00", "0", "0", "", "", "", "", "", ""},
        {"'S'", "0x01", "0x81", "-115", "8", "", "", "", "", "", ""},
        {"'C'", "0x01", "0x81", "0", "2", "", "", "", "", "", "1234"},
    };
    // Fatal on purpose: the loop below indexes expected by row number and would run past its end
    // if there were extra rows.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const Row& r = rows[i];
        const Expected& e = expected[i];
        EXPECT_EQ(r.at("usb.urb_type"), e.type);
        EXPECT_EQ(r.at("usb.transfer_type"), e.transferType);
        EXPECT_EQ(r.at("usb.endpoint_address"), e.endpoint);
        EXPECT_EQ(r.at("usb.device_address"), "7");
        EXPECT_EQ(r.at("usb.bus_id"), "3");
        EXPECT_EQ(r.at("usb.urb_status"), e.status);
        EXPECT_EQ(r.at("usb.urb_len"), e.urbLength);
        EXPECT_EQ(r.at("usb.bmRequestType"), e.requestType);
        EXPECT_EQ(r.at("usb.setup.bRequest"), e.request);
        EXPECT_EQ(r.at("usb.setup.wValue"), e.value);
        EXPECT_EQ(r.at("usb.setup.wIndex"), e.index);
        EXPECT_EQ(r.at("usb.setup.wLength"), e.length);
        EXPECT_EQ(dataOf(r), e.data);
        // Two hex digits make one byte: "436f6e6e" has 8 digits, hence 4 bytes. An OUT completion
        // expects 0 here although its URB length is 4.
        EXPECT_EQ(r.at("usb.data_len"), std::to_string(std::string(e.data).size() / 2));
        EXPECT_EQ(r.at("_ws.malformed"), "");
        // Submission and completion pair up: tshark links each completion
        // to the frame of its submission.
        if (i % 2 == 1) {
            EXPECT_EQ(r.at("usb.urb_id"), rows[i - 1].at("usb.urb_id"));
            // tshark counts frames from 1 and rows count from 0, so the submission in row i - 1 is
            // frame i. Row 1, for example, must point to frame 1.
            EXPECT_EQ(r.at("usb.request_in"), std::to_string(i));
        }
    }
    // Time stamps come from the platform clock.
    EXPECT_EQ(rows[0].at("frame.time_epoch"), "1700000000.123456000");
    // 123456 + 250 = 123706 microseconds, the step made in transfer().
    EXPECT_EQ(rows[1].at("frame.time_epoch"), "1700000000.123706000");
    std::set<std::string> ids;
    for (const auto& r : rows) ids.insert(r.at("usb.urb_id"));
    // With the pairs already matched above, seven distinct ids over fourteen rows mean that no id
    // is used for two transfers.
    EXPECT_EQ(ids.size(), rows.size() / 2);
}

TEST_F(CaptureTest, FailuresShowTheUrbStatusUsbmonWouldShow)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";

    const std::pair<TransferStatus, const char*> cases[] = {
        {TransferStatus::Completed, "0"},     {TransferStatus::TimedOut, "-104"},  // -ECONNRESET
        {TransferStatus::Stalled, "-32"},     {TransferStatus::Cancelled, "-2"},   // -EPIPE, -ENOENT
        {TransferStatus::NoDevice, "-108"},   {TransferStatus::Overflow, "-75"},   // -ESHUTDOWN, -EOVERFLOW
        {TransferStatus::Failed, "-71"},                                           // -EPROTO
    };
    // A failed IN transfer still shows the bytes that arrived before it failed.
    for (const auto& c : cases) transfer(pipeTransfer(0x82, kBulk, 64), nullptr, c.first, kBulkIn, 2);

    const auto rows = decode(dir_, path_, {"usb.urb_type", "usb.urb_status", "usb.capdata"});
    ASSERT_EQ(rows.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("expected status " + std::string(cases[i].second));
        // The submission is written before the outcome is known, so it reads -115 whatever the
        // case; the status under test appears in the row after it.
        EXPECT_EQ(rows[2 * i].at("usb.urb_status"), "-115");
        EXPECT_EQ(rows[2 * i + 1].at("usb.urb_type"), "'C'");
        EXPECT_EQ(rows[2 * i + 1].at("usb.urb_status"), cases[i].second);
        EXPECT_EQ(rows[2 * i + 1].at("usb.capdata"), "1234");
    }
}

TEST_F(CaptureTest, ZeroLengthInRequestAndNullBuffersAreSafe)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";

    // A request without data stage travels as OUT whatever its direction bit
    // says, as the kernel submits it.
    const SetupPacket zeroIn{0xC0, 0xB3, 0x0007, 0x0000, 0};
    // Direction bit set but length 0: the endpoint must come out as 0x00, not 0x80.
    transfer(controlTransfer(zeroIn), nullptr, TransferStatus::Completed, nullptr, 0);
    // Buffers missing where bytes were announced: no data is read.
    transfer(pipeTransfer(0x04, kBulk, 8), nullptr, TransferStatus::Completed, nullptr, 8);
    transfer(pipeTransfer(0x82, kBulk, 8), nullptr, TransferStatus::Completed, nullptr, 8);

    const auto rows = decode(dir_, path_,
                             {"usb.endpoint_address", "usb.setup.bRequest", "usb.data_flag", "usb.urb_len",
                              "usb.data_len", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].at("usb.endpoint_address"), "0x00");
    EXPECT_EQ(rows[0].at("usb.setup.bRequest"), "179");
    EXPECT_EQ(rows[1].at("usb.endpoint_address"), "0x00");
    // The announced length of 8 is still reported in both records of a transfer whose buffer is
    // null, while the captured length is 0.
    const char* urbLength[] = {"0", "0", "8", "8", "8", "8"};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(rows[i].at("usb.urb_len"), urbLength[i]);
        EXPECT_EQ(rows[i].at("usb.data_len"), "0");
        EXPECT_EQ(rows[i].at("_ws.malformed"), "");
    }
    EXPECT_EQ(rows[2].at("usb.data_flag"), "'Z'");  // OUT submission without its buffer
    EXPECT_EQ(rows[5].at("usb.data_flag"), "'Z'");  // IN completion without its buffer
}

TEST_F(CaptureTest, LongTransfersAreCutToTheSnapshotLength)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";

    // The snapshot length covers the 64-byte usbmon header as well as the data. The full frame is
    // 300000 + 64 = 300064 bytes, the stored one is cut to 262144, which leaves 262144 - 64 =
    // 262080 data bytes. The URB length keeps the true 300000.
    std::vector<uint8_t> big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    transfer(pipeTransfer(0x82, kBulk, 300000), nullptr, TransferStatus::Completed, big.data(), 300000);

    const auto rows = decode(dir_, path_,
                             {"frame.len", "frame.cap_len", "usb.urb_len", "usb.data_len", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].at("usb.urb_len"), "300000");
    EXPECT_EQ(rows[1].at("frame.len"), "300064");
    EXPECT_EQ(rows[1].at("frame.cap_len"), "262144");
    EXPECT_EQ(rows[1].at("usb.data_len"), "262080");
    EXPECT_EQ(rows[1].at("_ws.malformed"), "");
}

TEST_F(CaptureTest, ThreadsWriteWholeRecords)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";

    constexpr int kThreads = 4, kTransfers = 100;
    // Sized before any thread starts, and each thread writes to its own map only, so the vector
    // needs no lock. It is read again after all threads have been joined.
    std::vector<std::map<std::string, std::string>> sent(kThreads);  // URB id -> payload, per thread
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &sent] {
            for (int i = 0; i < kTransfers; ++i) {
                // The payload names its sender, so mixed-up records are noticed: thread 2,
                // transfer 10 gives 020aaa.
                const uint8_t payload[] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0xAA};
                const auto out = pipeTransfer(static_cast<uint8_t>(0x01 + t), kBulk, sizeof payload);
                const uint64_t id = cap_->submit(out, payload);
                cap_->complete(id, out, TransferStatus::Completed, nullptr, sizeof payload);
                char key[32], hex[8];
                // Must match the text tshark prints for usb.urb_id, since the ids are compared as
                // strings.
                std::snprintf(key, sizeof key, "0x%016llx", static_cast<unsigned long long>(id));
                std::snprintf(hex, sizeof hex, "%02x%02xaa", t, i);
                sent[t][key] = hex;
            }
        });
    }
    for (auto& th : threads) th.join();

    const auto rows = decode(dir_, path_, {"usb.urb_id", "usb.urb_type", "usb.endpoint_address", "usb.capdata"});
    ASSERT_EQ(rows.size(), size_t{2 * kThreads * kTransfers});
    std::map<std::string, std::string> submitted;  // URB id -> payload seen
    std::set<std::string> completed;
    for (const auto& r : rows) {
        const std::string& id = r.at("usb.urb_id");
        if (r.at("usb.urb_type") == "'S'") {
            EXPECT_TRUE(submitted.emplace(id, r.at("usb.capdata")).second) << id;
        } else {
            // Records of different threads may interleave in the file, but each completion has to
            // come after its own submission.
            EXPECT_TRUE(submitted.count(id)) << "completion before submission " << id;
            EXPECT_TRUE(completed.insert(id).second) << id;
        }
    }
    // A lost submission fails too: operator[] then yields an empty string, which differs from the
    // payload.
    for (int t = 0; t < kThreads; ++t)
        for (const auto& [id, payload] : sent[t]) EXPECT_EQ(submitted[id], payload) << id;
}

TEST_F(CaptureTest, StopClosesTheFileAndLaterCallsAreHarmless)
{
    transfer(pipeTransfer(0x04, kBulk, 12), kBulkOut, TransferStatus::Completed, nullptr, 12);
    // Used again after stop(), so the capture object has to outlive it; stop() may end the
    // recording but not destroy the object.
    UsbmonCapture* held = UsbmonCapture::active();
    UsbmonCapture::stop();
    EXPECT_EQ(UsbmonCapture::active(), nullptr);

    // A transfer that began before stop() ends after it.
    const auto t = pipeTransfer(0x04, kBulk, 12);
    const uint64_t id = held->submit(t, kBulkOut);
    held->complete(id, t, TransferStatus::Completed, nullptr, 12);
    // Still the two records from before stop(): the late submission and completion added nothing.
    EXPECT_EQ(pcapRecords(readFile(path_)).size(), 2u);

    // The directory "missing" is never created, so the file cannot be opened, and the failed start
    // must leave no active capture behind.
    EXPECT_FALSE(UsbmonCapture::start(dir_.file("missing") + "/kit.pcap"));
    EXPECT_EQ(UsbmonCapture::active(), nullptr);

    // A new capture starts a file of its own.
    const std::string second = dir_.file("second.pcap");
    ASSERT_TRUE(UsbmonCapture::start(second));
    ASSERT_NE(UsbmonCapture::active(), nullptr);
    // transfer() still goes through the cap_ taken in SetUp, so the restarted capture has to be
    // the same object for these records to land in the second file.
    transfer(pipeTransfer(0x04, kBulk, 0), nullptr, TransferStatus::Completed, nullptr, 0);
    EXPECT_EQ(pcapRecords(readFile(second)).size(), 2u);
    EXPECT_EQ(pcapRecords(readFile(path_)).size(), 2u);
}

// The environment is read once per process, on the first active(): these
// tests check it in a fresh process, which runs the test body again up to
// the death-test statement. The parent hands its file name down so that
// both look at the same file.
class CaptureEnvironmentTest : public ::testing::Test {
protected:
    static constexpr const char* kHandDown = "QUORUSB_CAPTURE_TEST_FILE";

    // The threadsafe style starts the test program afresh for the child. A plain fork would
    // inherit an environment reading already made by an earlier test in this process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Otherwise the next test in this process would take over this test's file name.
    void TearDown() override { unsetenv(kHandDown); }

    // The parent finds no inherited name, makes a path in its own dir_ and exports it. The child
    // finds that export and returns it, ignoring both name and its own, different dir_.
    std::string sharedFile(const std::string& name)
    {
        if (const char* inherited = std::getenv(kHandDown)) return inherited;
        const std::string path = dir_.file(name);
        setenv(kHandDown, path.c_str(), 1);
        return path;
    }

    TempDir dir_;
};

// Capture stays off, and the user learns why, once: one line naming the
// variable, however often the library looks.
TEST_F(CaptureEnvironmentTest, FileThatCannotBeCreatedLeavesCaptureOffWithOneLine)
{
    // The suffix is added after the hand-down, so parent and child each append it exactly once to
    // the same directory name.
    const std::string path = sharedFile("missing") + "/kit.pcap";
    // QUORUSB_CAPTURE is set inside the statement, hence in the child alone. The pattern is
    // anchored at both ends, so a second message from the second active() call would fail the
    // match.
    EXPECT_EXIT(
        {
            setenv("QUORUSB_CAPTURE", path.c_str(), 1);
            const bool off = UsbmonCapture::active() == nullptr && UsbmonCapture::active() == nullptr;
            std::exit(off ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^QuorUsb: QUORUSB_CAPTURE=" ANY_ON_THE_LINE "/missing/kit\\.pcap: the file cannot be written \\(No such file or "
        "directory\\)" ANY_ON_THE_LINE "Nothing is captured\\." LINE_END "$");
}

TEST_F(CaptureEnvironmentTest, CaptureSurvivesACrash)
{
    const std::string path = sharedFile("crash.pcap");
    EXPECT_EXIT(
        {
            setenv("QUORUSB_CAPTURE", path.c_str(), 1);
            UsbmonCapture* cap = UsbmonCapture::active();
            if (!cap) std::exit(1);
            const auto out = pipeTransfer(0x04, kBulk, sizeof kBulkOut);
            cap->complete(cap->submit(out, kBulkOut), out, TransferStatus::Completed, nullptr, sizeof kBulkOut);
            // The process dies while waiting for this one.
            cap->submit(pipeTransfer(0x82, kBulk, 512), nullptr);
            killThisProcess();
        },
        killedThisWay(), "");

    // A finished transfer and a lone submission make three records. They must be in the file
    // although the process was killed with no chance to close it.
    ASSERT_EQ(pcapRecords(readFile(path)).size(), 3u);
    // Returns instead of skipping, because the record count above has already been checked without
    // tshark.
    if (!haveTshark()) return;
    const auto rows = decode(dir_, path, {"usb.urb_type", "usb.endpoint_address", "usb.capdata"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("usb.capdata"), "800000100000000112345678");
    EXPECT_EQ(rows[1].at("usb.urb_type"), "'C'");
    // The last record is the request the process was waiting on when it died, a submission with no
    // completion.
    EXPECT_EQ(rows[2].at("usb.urb_type"), "'S'");
    EXPECT_EQ(rows[2].at("usb.endpoint_address"), "0x82");
}

}  // namespace
