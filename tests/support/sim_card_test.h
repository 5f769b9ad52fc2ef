// Shared fixture: a fresh simulated card on the virtual clock, reached through
// the card library, with the library log captured.
#ifndef QUOR_TESTS_SIM_CARD_TEST_H
#define QUOR_TESTS_SIM_CARD_TEST_H

#include "QuorUsb.h"
#include "cardsim/sim_card.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quortest {

using Bytes = std::vector<uint8_t>;

// Exposes the protected members tests drive directly.
class TestDevice : public CQuorUSBDevice {
public:
    using CQuorUSBDevice::CQuorUSBDevice;
    using CQuorUSBDevice::ctrlReadWrite;
};

class SimCardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    cardsim::SimCard& card() { return cardsim::SimCard::instance(); }

    // Transfers the card saw on `endpoint` (0x00/0x80 = control out/in).
    std::vector<cardsim::RecordedTransfer> transfersOn(uint8_t endpoint) const;
    // Everything written to the library log so far.
    std::string libraryLogText() const;

    quor::platform::VirtualClock clock_{1000000};

    // True when the card is reached through the WinUSB backend (below), which
    // keeps a run's transfers in flight on its own: a command already handed
    // to Windows may reach the card after the transfer before it failed.
    bool reachedThroughWinUsb() const { return winUsb_ != nullptr; }

private:
    // QUORUSB_TEST_BACKEND=winusb (Windows): the card is reached through the
    // WinUSB backend on a model of Windows, not through the "sim" backend.
    // It goes with the fixture, after the derived fixtures' members (devices
    // that close only then).
    std::shared_ptr<void> winUsb_;
    std::FILE* log_ = nullptr;
    std::FILE* previousLog_ = nullptr;
};

}  // namespace quortest

#endif
