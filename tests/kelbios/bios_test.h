// Shared fixture of the BIOS tests: the BIOS as a freshly loaded library, the
// simulated card on the virtual clock, a scratch working folder with the FPGA
// image, and the BIOS log read back from a stream of the test's own.
#ifndef QUOR_TESTS_BIOS_TEST_H
#define QUOR_TESTS_BIOS_TEST_H

#include "KelBios.h"
#include "sim_card_test.h"

#include <string>

namespace quortest {

class BiosTest : public SimCardTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    std::string logText() const;
    void writeIni(const std::string& text) const;
    void removeImage() const;
    void writeImage(size_t bytes) const;
    // Register writes the card received at `address`, in order.
    std::vector<uint32_t> writesTo(uint32_t address) const;

    // Initialises with a link that comes up and returns the status.
    _PCIEKEL_STATUS_t init(uint32_t timeout = 1000);
    uint32_t configuredSpeed = 0;
    uint32_t linkSpeed = 0;

private:
    std::FILE* log_ = nullptr;
    std::FILE* previousLog_ = nullptr;
    static std::string folder_;
    static std::string home_;
};

constexpr uint32_t kGen3StreamBytes = 21465258;

}  // namespace quortest

#endif
