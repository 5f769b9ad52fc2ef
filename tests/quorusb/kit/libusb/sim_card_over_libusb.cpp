/*
 * Brings the simulated card up on the emulated bus and opens it through the card library, over a
 * libusb backend made afresh. SetUp makes the clock and the testbed, plugAndOpen adds the backend,
 * the card model and the device in that order, and TearDown undoes this in reverse, so that what
 * is used outlives its user.
 */
#include "sim_card_over_libusb.h"

#include "cardsim/sim_backend.h"
#include "kit/libusb/libusb_backend.h"
#include "kit/usb_ids.h"

#include <stdexcept>

namespace quor::usbfs {

std::vector<cardsim::RecordedTransfer> SimCardOverLibusb::on(uint8_t endpoint)
{
    std::vector<cardsim::RecordedTransfer> out;
    for (const cardsim::RecordedTransfer& t : card().transfers())
        if (!t.control && t.endpoint == endpoint) out.push_back(t);
    return out;
}

void SimCardOverLibusb::SetUp()
{
    platform::setClock(&clock_);
    bed_ = std::make_unique<UsbfsTestbed>();
    if (!bed_->mocked()) GTEST_SKIP() << "needs umockdev's preload library (run under umockdev-wrapper)";
    plugAndOpen();
}

void SimCardOverLibusb::TearDown()
{
    device_.reset();
    kit::setActiveBackend(nullptr);
    backend_.reset();
    bed_.reset();
    platform::setClock(nullptr);
}

void SimCardOverLibusb::plugAndOpen()
{
    device_.reset();
    kit::setActiveBackend(nullptr);
    backend_ = kit::makeLibusbBackend();
    kit::setActiveBackend(backend_.get());
    // The models of cards plugged before let go of the simulated card.
    card().setPresent(false);
    card().setPresent(true);
    card().powerCycle();
    card().setRecording(true);
    prepareCard();
    kit::OpenError error = kit::OpenError::None;
    auto model = quorusb_cardsim_backend(&quor::platform::clock)->open(kit::kPrimaryInterfaceGuid, 0, error);
    if (!model) throw std::runtime_error("the simulated card did not open");
    // address_ starts at 1: the first card sits at address 2, and a second plugAndOpen in the same
    // test uses 3, apart from the card still on the testbed.
    card_ = &bed_->plug(std::move(model), 1, ++address_);
    device_ = std::make_unique<CQuorUSBDevice>();
    ASSERT_TRUE(device_->open(0));
    if (const uint32_t timeOutMs = endpointTimeOutMs())
        for (UsbEndpoint* ep : device_->endpointList) ep->timeOut = timeOutMs;
    // Recording has been on since before the open, so the records are dropped last: a test then
    // sees only the transfers it causes itself.
    card().clearTransfers();
}

}  // namespace quor::usbfs
