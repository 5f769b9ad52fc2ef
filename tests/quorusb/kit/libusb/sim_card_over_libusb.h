// The fixture of the card library's end-to-end tests over usbfs: the
// simulated card plugged on umockdev's emulated bus (usbfs_testbed.h) and
// opened through the card library and the real libusb code.
#ifndef QUORUSB_TESTS_USBFS_SIM_CARD_OVER_LIBUSB_H
#define QUORUSB_TESTS_USBFS_SIM_CARD_OVER_LIBUSB_H

#include "usbfs_testbed.h"

#include "QuorUsb.h"

#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quor::usbfs {

class SimCardOverLibusb : public ::testing::Test {
protected:
    static cardsim::SimCard& card() { return cardsim::SimCard::instance(); }
    // The bulk or interrupt transfers the card served on `endpoint`, in order.
    static std::vector<cardsim::RecordedTransfer> on(uint8_t endpoint);

    // Real time: libusb's time-outs run on the system clock. Skips the test
    // when the process runs without umockdev's preload library.
    void SetUp() override;
    // Every libusb context ends before its testbed.
    void TearDown() override;

    // A card plugged afresh at the next address, seen by a libusb context
    // made afresh (an older one learns of new cards only through hot-plug
    // events), powered up, prepared (prepareCard) and opened; its records
    // cleared.
    void plugAndOpen();

    // What the card is like when it is opened, set after it powered up; by
    // default its FPGA is configured.
    virtual void prepareCard() { card().setFpgaConfigured(true); }
    // The time-out of every endpoint of the opened device; 0 keeps the
    // library's.
    virtual uint32_t endpointTimeOutMs() const { return 0; }

    platform::RealClock clock_;
    std::unique_ptr<UsbfsTestbed> bed_;
    EmulatedCard* card_ = nullptr;
    std::unique_ptr<kit::Backend> backend_;
    std::unique_ptr<CQuorUSBDevice> device_;

private:
    uint8_t address_ = 1;
};

}  // namespace quor::usbfs

#endif
