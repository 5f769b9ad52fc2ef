// The loader on real microcontroller programs written by others (installed
// from Debian packages by scripts/install-deps.sh --tests): the memory the
// simulated microcontroller ends up with must equal the image srec_cat, an
// independent Intel HEX reader, makes of the same file.
#include "sim_card_test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

using quortest::Bytes;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMemoryBytes = 0x10000;
constexpr uint16_t kCpucs = 0xE600;
// Bytes no record writes: set in the simulated memory before a load and
// used by srec_cat to fill its image's holes.
constexpr uint8_t kHole = 0xA5;

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FirmwareFiles : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
#if defined(_WIN32)
        GTEST_SKIP() << "srec_cat and the firmware files are the Linux host's; a Windows program cannot run them";
#endif
        SimCardTest::SetUp();
        dir_ = fs::temp_directory_path() / ("quor_firmware_files_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ASSERT_TRUE(device.open(0));
        card().setMicrocontrollerMemory(0, Bytes(kMemoryBytes, kHole));
        card().clearTransfers();
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        SimCardTest::TearDown();
    }

    // srec_cat's image of an Intel HEX file over the whole 64 KiB, holes
    // filled with kHole; empty when srec_cat fails.
    Bytes independentImage(const fs::path& hex)
    {
        const fs::path out = dir_ / "image.bin";
        const std::string command = "srec_cat '" + hex.string() + "' -Intel -fill 0x" + hexByte(kHole) +
                                    " 0x0000 0x10000 -o '" + out.string() + "' -Binary 2>'" +
                                    (dir_ / "srec_cat.log").string() + "'";
        if (std::system(command.c_str()) != 0) return {};
        return readFile(out);
    }

    // Re-records an Intel HEX file with at most 16 data bytes a record.
    fs::path rerecorded(const fs::path& hex)
    {
        const fs::path out = dir_ / "rerecorded.hex";
        const std::string command = "srec_cat '" + hex.string() + "' -Intel -o '" + out.string() +
                                    "' -Intel -Output_Block_Size=16 2>/dev/null";
        return std::system(command.c_str()) == 0 ? out : fs::path();
    }

    int32_t load(const fs::path& hex)
    {
        const Bytes text = readFile(hex);
        return device.runFirmware(text.data(), static_cast<uint32_t>(text.size()));
    }

    // The simulated memory equals the image everywhere but CPUCS, which the
    // final release wrote 0.
    void expectMemoryIs(const Bytes& image, const std::string& what)
    {
        ASSERT_EQ(image.size(), kMemoryBytes) << what << ": srec_cat made no image";
        Bytes memory = card().microcontrollerMemory(0, kMemoryBytes);
        EXPECT_EQ(memory[kCpucs], 0) << what;
        Bytes expected = image;
        memory[kCpucs] = expected[kCpucs] = 0;
        size_t firstDifference = 0;
        while (firstDifference < kMemoryBytes && memory[firstDifference] == expected[firstDifference])
            ++firstDifference;
        EXPECT_EQ(firstDifference, kMemoryBytes) << what << ": first difference at this address";
        EXPECT_FALSE(card().cpuHeld()) << what;
    }

    static std::string hexByte(uint8_t b)
    {
        const char* digits = "0123456789ABCDEF";
        return {digits[b >> 4], digits[b & 0x0F]};
    }

    struct Device : CQuorUSBDevice {
    } device;
    fs::path dir_;
};

TEST_F(FirmwareFiles, RealProgramsLoadAsAnIndependentReaderReadsThem)
{
    const struct {
        const char* what;
        const char* path;
    } files[] = {
        {"comment lines (with colons) before the records", "/usr/share/usb/a3load.hex"},
        {"records out of address order, data in the 0xE000 window", "/lib/firmware/ixo-usb-jtag/usbjtag-nexys.hex"},
    };
    for (const auto& f : files) {
        ASSERT_TRUE(fs::exists(f.path)) << f.path << " missing: run scripts/install-deps.sh --tests";
        card().setMicrocontrollerMemory(0, Bytes(kMemoryBytes, kHole));
        card().clearTransfers();
        EXPECT_EQ(load(f.path), 0) << f.what;
        const auto sent = card().transfers();
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent.front().data, Bytes{0x01}) << f.what;
        EXPECT_EQ(sent.back().data, Bytes{0x00}) << f.what;
        for (const auto& t : sent) {
            EXPECT_EQ(t.setup.bRequest, 0xA0) << f.what;
            EXPECT_LE(t.setup.wLength, 16) << f.what;
        }
        expectMemoryIs(independentImage(f.path), f.what);
    }
}

TEST_F(FirmwareFiles, ThirtyTwoByteRecordsAreRefusedUntilReRecordedAtSixteen)
{
    const fs::path sdcc = "/lib/firmware/opsis-fx2/usb-uart.ihx";
    ASSERT_TRUE(fs::exists(sdcc)) << sdcc << " missing: run scripts/install-deps.sh --tests";
    EXPECT_EQ(load(sdcc), 1);
    EXPECT_TRUE(card().cpuHeld());
    const auto sent = card().transfers();
    ASSERT_FALSE(sent.empty());
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_NE(sent[i].setup.wValue, kCpucs);

    const fs::path fixed = rerecorded(sdcc);
    ASSERT_FALSE(fixed.empty());
    card().setMicrocontrollerMemory(0, Bytes(kMemoryBytes, kHole));
    EXPECT_EQ(load(fixed), 0);
    expectMemoryIs(independentImage(sdcc), "re-recorded");
}

}  // namespace
