// Cards on an emulated USB bus, reached through the real libusb code.
//
// A UsbfsTestbed is a umockdev testbed whose /dev/bus/usb and sysfs hold one
// entry per plugged card. Each card is a model (any kit::DeviceConnection:
// the simulated card, or a stand-in) behind an emulation of the kernel's
// usbfs interface: libusb enumerates the card from sysfs, opens its node and
// submits URBs as on real hardware, and the fixture carries each URB to the
// model. Like a USB device controller, the fixture answers the standard
// requests (descriptors, configuration, interface, status) itself from the
// model's DeviceInfo; everything else goes to the model.
//
// Rules of use:
// - Run the test program under umockdev-wrapper (or with
//   libumockdev-preload.so.0 in LD_PRELOAD); mocked() tells.
// - Create the testbed before, and destroy it after, every libusb context.
// - URBs of one endpoint run in order, those of different endpoints side by
//   side, each endpoint on a thread of its own; any number may be in flight
//   on one endpoint (queued behind each other, completed in order); a model that blocks (an IN
//   endpoint with nothing to send) keeps its URB pending until it answers,
//   the URB is discarded (libusb's cancel or time-out) or the card unplugged.
#ifndef QUORUSB_TESTS_USBFS_USBFS_TESTBED_H
#define QUORUSB_TESTS_USBFS_USBFS_TESTBED_H

#include "kit/backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace quor::usbfs {

// Waits until `ready` holds, looking every millisecond (on the platform
// clock); false when it did not within `limitMs`.
bool eventually(const std::function<bool()>& ready, uint32_t limitMs);

class EmulatedCard {
public:
    ~EmulatedCard();
    EmulatedCard(const EmulatedCard&) = delete;
    EmulatedCard& operator=(const EmulatedCard&) = delete;

    const std::string& devicePath() const;  // "/dev/bus/usb/BBB/DDD"

    // The record the card was plugged with: what a host must read from it.
    const kit::DeviceInfo& modelInfo() const;

    // Another program holds the card's interface: claims fail with EBUSY.
    // Within this process too, one open file of the node holds it; but
    // umockdev does not always tell when a file is closed, so a file that
    // closes without releasing the interface may keep holding it (stricter
    // than the kernel, which releases it at the close).
    void setClaimedElsewhere(bool claimed);

    // The card has no configuration set (its interfaces are gone): claims
    // fail with ENOENT.
    void setUnconfigured(bool unconfigured);

    // True once a URB on `endpoint` is in the model, waiting for its answer;
    // false when none got there within `limitMs`.
    bool waitUntilPending(uint8_t endpoint, uint32_t limitMs);

    // The most URBs of `endpoint` (control: 0) that were in flight at once
    // since the card was plugged: submitted, and not yet reaped.
    unsigned mostInFlight(uint8_t endpoint) const;

    // URBs in flight now, on any endpoint: submitted and not yet reaped.
    size_t inFlight() const;

    // CLEAR_HALTs that came while URBs were queued on their endpoint: the
    // kernel's xHCI driver refuses to reset such an endpoint and logs an
    // error; the card's next packet on an IN endpoint is then dropped.
    unsigned refusedEndpointResets() const;

    // Requests that reached the card's node: none while a program leaves
    // the card alone.
    unsigned requestsSeen() const;

    // Whether the node grants access: a program without the right to
    // override file permissions (not root) is refused the open with EACCES
    // while it does not, as before udev has applied the rule to a node made
    // anew.
    void setNodeAccessible(bool accessible);

    // URBs that the kernel ended under their owner because the interface
    // was released, the port reset or a new setting selected while they
    // were in flight (a library quiesces its transfers first).
    unsigned kernelEndedUrbs() const;

    // Another program claims the card's interface while the card resets:
    // a claim of it after the reset fails with EBUSY.
    void setTakenOnReset(bool taken);

    // The card comes back from a reset as another device: the reset fails
    // with ENODEV and the node is dead (every later request fails so).
    void setReenumeratesOnReset(bool reenumerates);

    struct State;

private:
    friend class UsbfsTestbed;
    explicit EmulatedCard(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class UsbfsTestbed {
public:
    UsbfsTestbed();
    ~UsbfsTestbed();
    UsbfsTestbed(const UsbfsTestbed&) = delete;
    UsbfsTestbed& operator=(const UsbfsTestbed&) = delete;

    // False when the process runs without umockdev's preload library: then
    // libusb would see the real bus, and tests must not go on.
    bool mocked() const;

    // Puts `model` on the bus as device `address` of bus `bus`. The record
    // (IDs, descriptors) comes from model->info().
    EmulatedCard& plug(std::unique_ptr<kit::DeviceConnection> model, uint8_t bus = 1, uint8_t address = 2);

    // Pulls the card's cable: its pending URBs end with "device shut down",
    // every later request fails with ENODEV, and it leaves sysfs and /dev.
    void unplug(EmulatedCard& card);

private:
    UMockdevTestbed* testbed_ = nullptr;
    bool mocked_ = false;
    std::vector<std::unique_ptr<EmulatedCard>> cards_;
};

}  // namespace quor::usbfs

#endif
