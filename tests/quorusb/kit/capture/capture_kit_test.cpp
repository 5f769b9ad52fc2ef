// The capture seen through the card library on the simulated card.
#include "QuorUsb.h"
#include "tshark_reading.h"
#include "sim_card_test.h"

#include <gtest/gtest.h>

namespace {

using namespace capture_test;

// The whole path: the card library on the simulated card, captured by the
// kit, read back by tshark with the bytes the card recorded.
class CaptureThroughTheKit : public quortest::SimCardTest {};

TEST_F(CaptureThroughTheKit, TsharkSeesTheBytesTheCardSaw)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";
    TempDir dir;
    const std::string path = dir.file("kit.pcap");
    ASSERT_TRUE(UsbmonCapture::start(path));
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    const uint32_t value = 0x12345678;
    uint32_t back = 0;
    EXPECT_EQ(device.writeFpga(&value, 1, 0x10, 0), 0);
    EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 0);
    EXPECT_EQ(device.writeDisplay("Conn", 4), 0);
    UsbmonCapture::stop();

    std::string seen;
    for (const auto& t : card().transfers()) {
        for (uint8_t b : t.data) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            seen += hex;
        }
        seen += "|";
    }
    std::string decoded;
    for (const auto& row : decode(dir, path, {"usb.urb_type", "usb.data_fragment", "usb.control.Response", "usb.capdata"}))
        if (!(row.at("usb.data_fragment") + row.at("usb.control.Response") + row.at("usb.capdata")).empty())
            decoded += row.at("usb.data_fragment") + row.at("usb.control.Response") + row.at("usb.capdata") + "|";
    EXPECT_EQ(decoded, seen);
    EXPECT_EQ(decoded, "800000100000000112345678|0000001000000001|12345678|436f6e6e|");
}

// A register run keeps its commands and replies in flight together: the
// capture shows every submission when it was made, before the card answered
// any, and each completion when the card answered it (the first after one
// bus round trip, the others following within the microsecond).
TEST_F(CaptureThroughTheKit, RegisterRunShowsItsTransfersInFlightTogether)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";
    for (uint32_t i = 0; i < 3; ++i) card().setFpgaRegister(0x10 + i, 0xA0A0A0A0 + i);
    TempDir dir;
    const std::string path = dir.file("run.pcap");
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    ASSERT_TRUE(UsbmonCapture::start(path));
    uint32_t back[3] = {};
    const uint64_t startUs = clock_.nowUs();
    EXPECT_EQ(device.readFpga(back, 3, 0x10, 0), 0);
    UsbmonCapture::stop();

    const auto rows = decode(dir, path, {"usb.urb_type", "usb.endpoint_address", "frame.time_epoch", "usb.capdata"});
    ASSERT_EQ(rows.size(), 12u);
    auto atUs = [&](const Row& r) {
        return static_cast<uint64_t>(std::llround(std::stod(r.at("frame.time_epoch")) * 1e6)) - startUs;
    };
    const char* const endpoints[] = {"0x04", "0x82"};
    const char* const replies[] = {"a0a0a0a0", "a0a0a0a1", "a0a0a0a2"};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].at("usb.urb_type"), "'S'");
        EXPECT_EQ(rows[i].at("usb.endpoint_address"), endpoints[i % 2]);
        EXPECT_EQ(atUs(rows[i]), 0u);
        const Row& done = rows[6 + i];
        EXPECT_EQ(done.at("usb.urb_type"), "'C'");
        EXPECT_EQ(done.at("usb.endpoint_address"), endpoints[i % 2]);
        EXPECT_GE(atUs(done), 125u);
        EXPECT_LE(atUs(done), 126u);
        if (i % 2) {
            EXPECT_EQ(done.at("usb.capdata"), replies[i / 2]);
        }
    }
}

// A configuration stream keeps several chunks in flight: the capture still
// shows every chunk as one transfer, submitted with its bytes and completed
// after, in the order the card received them.
TEST_F(CaptureThroughTheKit, ConfigurationStreamShowsEachChunkAsOneTransfer)
{
    if (!haveTshark()) GTEST_SKIP() << "tshark is not on the PATH";
    constexpr uint32_t kStreamBytes = 3 * 512 + 10;
    card().settings().fpgaStreamBytes = kStreamBytes;
    std::vector<uint8_t> stream(kStreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    TempDir dir;
    const std::string path = dir.file("stream.pcap");
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    ASSERT_TRUE(UsbmonCapture::start(path));
    EXPECT_EQ(device.progOneFpga(stream.data(), kStreamBytes), 0);
    UsbmonCapture::stop();

    std::vector<std::string> received;  // what the card got on 0x08, in hex
    for (const auto& t : transfersOn(0x08)) {
        std::string hex;
        for (uint8_t b : t.data) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", b);
            hex += pair;
        }
        received.push_back(hex);
    }
    ASSERT_EQ(received.size(), 4u);

    std::vector<std::string> submittedData;
    std::set<std::string> open, completed;
    for (const auto& r : decode(dir, path, {"usb.urb_id", "usb.urb_type", "usb.endpoint_address", "usb.urb_len",
                                           "usb.data_len", "usb.capdata"})) {
        if (r.at("usb.endpoint_address") != "0x08") continue;
        const std::string& id = r.at("usb.urb_id");
        EXPECT_EQ(r.at("usb.urb_len"), "512");
        if (r.at("usb.urb_type") == "'S'") {
            EXPECT_TRUE(open.insert(id).second) << id;
            submittedData.push_back(r.at("usb.capdata"));
        } else {
            EXPECT_EQ(open.erase(id), 1u) << "completion without its submission " << id;
            EXPECT_TRUE(completed.insert(id).second) << id;
            EXPECT_EQ(r.at("usb.data_len"), "0");
        }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(completed.size(), 4u);
    EXPECT_EQ(submittedData, received);
}

}  // namespace
