#include "bios_test.h"

#include "bios_log.h"
#include "module_state.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace quortest {

std::string BiosTest::folder_;
std::string BiosTest::home_;

void BiosTest::SetUpTestSuite()
{
    char cwd[4096];
    home_ = getcwd(cwd, sizeof cwd) ? cwd : ".";
    char pattern[] = "/tmp/kelbios_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    folder_ = made;
}

void BiosTest::TearDownTestSuite()
{
    if (chdir(home_.c_str()) != 0) return;
    std::remove((folder_ + "/gen3_ex_kel.rbf").c_str());
    std::remove((folder_ + "/kelbios.ini").c_str());
    rmdir(folder_.c_str());
}

void BiosTest::SetUp()
{
    SimCardTest::SetUp();
    ASSERT_EQ(chdir(folder_.c_str()), 0);
    std::remove("kelbios.ini");
    std::ifstream image("gen3_ex_kel.rbf", std::ios::binary | std::ios::ate);
    if (!image || static_cast<size_t>(image.tellg()) != kGen3StreamBytes) writeImage(kGen3StreamBytes);

    // The state of a freshly loaded library.
    kelbios::ModuleState& s = kelbios::state();
    delete s.device;
    s = kelbios::ModuleState{};

    log_ = std::tmpfile();
    previousLog_ = kelbios::setLogStream(log_);
}

void BiosTest::TearDown()
{
    kelbios::ModuleState& s = kelbios::state();
    if (s.device) s.device->close();
    kelbios::setLogStream(previousLog_);
    if (log_) std::fclose(log_);
    ASSERT_EQ(chdir(home_.c_str()), 0);
    SimCardTest::TearDown();
}

std::string BiosTest::logText() const
{
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log_)) > 0) text.append(buffer, n);
    return text;
}

void BiosTest::writeIni(const std::string& text) const
{
    std::ofstream("kelbios.ini", std::ios::binary) << text;
}

void BiosTest::removeImage() const
{
    std::remove("gen3_ex_kel.rbf");
}

void BiosTest::writeImage(size_t bytes) const
{
    std::vector<char> image(bytes, 0x5A);
    std::ofstream("gen3_ex_kel.rbf", std::ios::binary).write(image.data(), static_cast<std::streamsize>(bytes));
}

std::vector<uint32_t> BiosTest::writesTo(uint32_t address) const
{
    std::vector<uint32_t> values;
    for (const auto& t : transfersOn(0x04)) {
        const auto& d = t.data;
        if (d.size() != 12 || !(d[0] & 0x80)) continue;
        const uint32_t a = (uint32_t(d[0] & 0x01) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
        if (a == address)
            values.push_back((uint32_t(d[8]) << 24) | (uint32_t(d[9]) << 16) | (uint32_t(d[10]) << 8) | d[11]);
    }
    return values;
}

_PCIEKEL_STATUS_t BiosTest::init(uint32_t timeout)
{
    return PCIEKELInitHardwareDriver(timeout, &configuredSpeed, &linkSpeed);
}

}  // namespace quortest
