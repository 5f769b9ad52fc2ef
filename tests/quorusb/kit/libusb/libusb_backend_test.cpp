// The libusb backend end to end: real libusb code against the simulated card
// on umockdev's emulated /dev/bus/usb. Finding, opening and carrying
// transfers; the kernel's rules on resets, claims and access: libusb_kernel_rules_test.cpp.
#include "libusb_backend_fixture.h"

#include "QuorUsb.h"

namespace quor::usbfs {
namespace {

// The same backend_ serves each row although it was made in SetUp(), so a change to
// QUORUSB_USB_IDS has to take effect at the next call, not only when a backend is created.
TEST_F(LibusbBackendTest, FindsTheCardByTheIdsOfEachGuid)
{
    struct Case {
        const char* name;
        const GUID& guid;
        const char* usbIds;  // QUORUSB_USB_IDS, or null
        unsigned expected;
    };
    // An entry in the variable replaces the default IDs of its GUID rather than adding to them: in
    // the last row the primary GUID maps to 1209:00ff only, so the card at 1209:0001 is no longer
    // counted.
    const Case cases[] = {
        {"primary, default IDs", kit::kPrimaryInterfaceGuid, nullptr, 1},
        {"fallback, default IDs", kit::kFallbackInterfaceGuid, nullptr, 0},
        {"fallback given the card's IDs", kit::kFallbackInterfaceGuid,
         "ae18aa60-7f6a-11d4-97dd-00010229b959=1209:0001", 1},
        {"primary given other IDs", kit::kPrimaryInterfaceGuid, "9a925d64-5475-4d52-b09e-e4519e65dc66=1209:00ff",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both branches are needed: without the unset, a value inherited from the shell would
        // decide the rows that test the defaults.
        if (c.usbIds)
            setenv("QUORUSB_USB_IDS", c.usbIds, 1);
        else
            unsetenv("QUORUSB_USB_IDS");
        EXPECT_EQ(backend_->deviceCount(c.guid), c.expected);

        // One past the last card is not there.
        OpenError error = OpenError::None;
        // Indexes start at 0, so the count itself is the first invalid one: index 1 when one card
        // matches, index 0 when none does. The error starts as None, so NotFound can only come
        // from this call.
        EXPECT_EQ(backend_->open(c.guid, c.expected, error), nullptr);
        EXPECT_EQ(error, OpenError::NotFound);
    }
    // The environment belongs to the whole process; left set, the last row's IDs would hide the
    // card from later tests run in it.
    unsetenv("QUORUSB_USB_IDS");
}

TEST_F(LibusbBackendTest, OpenReadsDescriptorsAndStringsAsTheCardGivesThem)
{
    const kit::DeviceInfo& info = open().info();
    // The model's own data is the reference, while info has travelled through the emulated bus and
    // libusb; equal values mean nothing was lost or reordered on the way.
    const kit::DeviceInfo& model = card_->modelInfo();

    EXPECT_EQ(info.deviceDescriptor, model.deviceDescriptor);
    EXPECT_EQ(info.configDescriptors, model.configDescriptors);
    EXPECT_EQ(info.activeConfigIndex, 0);
    EXPECT_EQ(info.interfaceNumber, 0);
    EXPECT_EQ(info.manufacturer, model.manufacturer);
    EXPECT_EQ(info.product, model.product);
    EXPECT_EQ(info.serialNumber, model.serialNumber);
    EXPECT_EQ(info.busNumber, 1);
    EXPECT_EQ(info.deviceAddress, 2);
    // The path is the bus number and device address, each padded to three digits: bus 1, address 2
    // gives 001/002.
    EXPECT_EQ(info.devicePath, "/dev/bus/usb/001/002");
    EXPECT_EQ(info.devicePath, card_->devicePath());
    EXPECT_FALSE(info.deviceName.empty());
    EXPECT_EQ(info.friendlyName, info.deviceName);
    EXPECT_NE(info.driverVersion, 0u);
}

TEST_F(LibusbBackendTest, CardHeldByAnotherProgramIsBusyUntilReleased)
{
    card_->setClaimedElsewhere(true);
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Busy);

    card_->setClaimedElsewhere(false);
    // The same backend is used again, so a refused open must leave nothing behind that blocks the
    // next one. The helper throws if no connection comes back.
    EXPECT_EQ(open().info().interfaceNumber, 0);
}

// The card is on the bus but its interface cannot be claimed (no
// configuration set): the open failed, the card was found.
TEST_F(LibusbBackendTest, ClaimOfAMissingInterfaceIsAFailedOpenNotNoCard)
{
    card_->setUnconfigured(true);
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Failed);

    card_->setUnconfigured(false);
    // Once the configuration is back, the earlier failure must not stick to the backend.
    EXPECT_EQ(open().info().interfaceNumber, 0);
}

TEST_F(LibusbBackendTest, ListingReadsStringsBesideAProgramThatHoldsTheCard)
{
    card_->setClaimedElsewhere(true);
    // Strings are read with standard requests on endpoint 0, which usbfs allows without a claimed
    // interface. A listing that claimed the interface first would fail here.
    const std::vector<kit::DeviceSummary> cards = backend_->list(kit::kPrimaryInterfaceGuid);
    // Fatal on purpose, because cards[0] is read below.
    ASSERT_EQ(cards.size(), 1u);
    const kit::DeviceInfo& model = card_->modelInfo();
    EXPECT_EQ(cards[0].busNumber, 1);
    EXPECT_EQ(cards[0].deviceAddress, 2);
    EXPECT_EQ(cards[0].vendorId, kit::kDefaultPrimaryId.vendor);
    EXPECT_EQ(cards[0].productId, kit::kDefaultPrimaryId.product);
    EXPECT_EQ(cards[0].serialNumber, model.serialNumber);
    EXPECT_EQ(cards[0].product, model.product);
    EXPECT_EQ(cards[0].devicePath, "/dev/bus/usb/001/002");
    EXPECT_TRUE(backend_->list(kit::kFallbackInterfaceGuid).empty());

    // The holder still has it: our open is refused, not theirs.
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Busy);
}

TEST_F(LibusbBackendTest, VendorRequestsCarryDataBothWays)
{
    kit::DeviceConnection& card = open();
    // EEPROM bytes at 0x0100: write, then read back.
    std::vector<uint8_t> written(16);
    // The bytes run from 0xA0 to 0xAF, all different, so a shifted or swapped byte shows up in the
    // comparison; the read buffer starts as zeros and cannot match by chance.
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(0xA0 + i);
    // 0x40 marks a vendor request from host to device; 0xC0 in the read below differs only in bit
    // 7, the IN direction. The final 16 has to match the buffer, since control() gets a bare
    // pointer and no size of its own.
    const SetupPacket write{0x40, 0xA2, 0x0100, 0x0000, 16};
    uint32_t moved = 0;
    ASSERT_EQ(card.control(write, written.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 16u);

    std::vector<uint8_t> read(16, 0);
    const SetupPacket readBack{0xC0, 0xA2, 0x0100, 0x0000, 16};
    ASSERT_EQ(card.control(readBack, read.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 16u);
    EXPECT_EQ(read, written);

    // A request the firmware does not know is stalled.
    uint8_t byte = 0;
    const SetupPacket unknown{0xC0, 0x01, 0, 0, 1};
    EXPECT_EQ(card.control(unknown, &byte, 1000, moved), TransferStatus::Stalled);
    // moved still held 16 from the read above, so a failed request must set it to 0 itself.
    EXPECT_EQ(moved, 0u);
}

TEST_F(LibusbBackendTest, RegisterWriteThenReadOverTheBulkEndpoints)
{
    // The returned reference is not needed: bulk() goes through connection_, which open() fills
    // and which must be set before the first bulk() call.
    open();
    uint32_t moved = 0;
    // Eight header bytes, then the data. The leading 0x80 marks a write (a read has 0x00), 0x10 is
    // the register and the last header byte counts 32-bit words. The value follows high byte
    // first, so one word makes 8 + 4 = 12 bytes.
    std::vector<uint8_t> writeCommand = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, writeCommand, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 12u);

    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 8u);

    std::vector<uint8_t> reply(4, 0);
    // The reply exists only after the read command has been sent, so these two transfers cannot
    // change places. One word asked for means four bytes back.
    ASSERT_EQ(bulk(kRegisterReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));

    // The card got both commands byte for byte, and stored the value.
    EXPECT_EQ(receivedOn(kRegisterCommandEndpoint), (std::vector<std::vector<uint8_t>>{writeCommand, readCommand}));
    EXPECT_EQ(cardsim::SimCard::instance().fpgaRegister(0x10), 0x12345678u);
}

TEST_F(LibusbBackendTest, PipeSettingAndResetRequestsReachTheCard)
{
    kit::DeviceConnection& card = open();
    EXPECT_TRUE(card.resetPipe(kRegisterReplyEndpoint));
    EXPECT_TRUE(card.setAltSetting(0));
    EXPECT_FALSE(card.setAltSetting(1));  // the card has one setting only
    EXPECT_EQ(card.currentAltSetting(), 0);
    EXPECT_TRUE(card.reset());

    // The interface is claimed again after the reset.
    uint32_t moved = 0;
    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    // usbfs carries bulk transfers only for a claimed interface, so completion here shows that
    // reset() restored the claim.
    EXPECT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);
}

TEST_F(LibusbBackendTest, ShortReplyCompletesWithTheBytesThatCame)
{
    open();
    uint32_t moved = 0;
    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);

    // Far larger than the reply: a short packet ends a bulk read at once, without waiting for the
    // time limit. Callers must take the valid length from moved, 4 here, not from the buffer size.
    std::vector<uint8_t> reply(512, 0xEE);
    EXPECT_EQ(bulk(kRegisterReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 4u);
}

TEST_F(LibusbBackendTest, ReadWithNothingToReadTimesOutAndTheCardStaysUsable)
{
    open();
    // 0 ms is the shortest limit, not "no limit".
    for (uint32_t limitMs : {100u, 0u}) {
        SCOPED_TRACE(limitMs);
        std::vector<uint8_t> reply(64, 0);
        uint32_t moved = 99;
        // libusb itself takes a timeout of 0 as unlimited, so the backend cannot hand the caller's
        // 0 straight through; this read would then never return.
        EXPECT_EQ(bulk(kRegisterReplyEndpoint, reply, limitMs, moved), TransferStatus::TimedOut);
        EXPECT_EQ(moved, 0u);
    }

    // The cancelled URB left nothing behind: a register read still pairs up.
    uint32_t moved = 0;
    std::vector<uint8_t> writeCommand = {0x80, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0xCA, 0xFE, 0x00, 0x01};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, writeCommand, 1000, moved), TransferStatus::Completed);
    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);
    std::vector<uint8_t> reply(4, 0);
    // A timed-out read still queued on this endpoint would take these four bytes first, and this
    // read would get nothing.
    ASSERT_EQ(bulk(kRegisterReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0xCA, 0xFE, 0x00, 0x01}));
}

TEST_F(LibusbBackendTest, PendingInterruptReadEndsWithTheCardsMessageOrAnAbort)
{
    kit::DeviceConnection& card = open();
    const uint8_t endpoint = interruptInEndpoint(card.info());
    // The helper returns 0 when it finds no interrupt IN endpoint; endpoint 0 is the control
    // endpoint, so the value cannot be mistaken for a real result.
    ASSERT_NE(endpoint, 0);

    // A read that waits until the card has something to say.
    std::vector<uint8_t> message(64, 0);
    // The thread works on this object, the buffer and connection_ by reference, so all three must
    // stay alive until waitDone() has joined it.
    Background first;
    startInterruptRead(first, endpoint, message);
    // The message must come after the read is queued, or the test would not show that it wakes a
    // waiting transfer.
    ASSERT_TRUE(card_->waitUntilPending(endpoint, kPendingLimitMs));
    cardsim::SimCard::instance().raiseInterrupt({0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_TRUE(first.waitDone(kReturnLimitMs)) << "the message did not end the transfer";
    EXPECT_EQ(first.status, TransferStatus::Completed);
    ASSERT_EQ(first.moved, 4u);
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));

    // One that the caller gives up on from another thread.
    std::vector<uint8_t> buffer(64, 0);
    Background listener;
    startInterruptRead(listener, endpoint, buffer);
    ASSERT_TRUE(card_->waitUntilPending(endpoint, kPendingLimitMs));
    // The read is queued and has not returned by itself, so the Cancelled status below is the work
    // of abort(). With an infinite timeout, no time limit could end it either.
    EXPECT_FALSE(listener.done.load());

    card.abort(endpoint);
    ASSERT_TRUE(listener.waitDone(kReturnLimitMs)) << "abort did not end the transfer";
    EXPECT_EQ(listener.status, TransferStatus::Cancelled);
    EXPECT_EQ(listener.moved, 0u);

    // Other endpoints were not touched.
    uint32_t moved = 0;
    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);
}

TEST_F(LibusbBackendTest, UnplugDuringATransferReportsNoDevice)
{
    kit::DeviceConnection& card = open();
    const uint8_t endpoint = interruptInEndpoint(card.info());
    ASSERT_NE(endpoint, 0);

    std::vector<uint8_t> buffer(64, 0);
    Background listener;
    startInterruptRead(listener, endpoint, buffer);
    ASSERT_TRUE(card_->waitUntilPending(endpoint, kPendingLimitMs));

    // The listener is blocked inside transfer() at this moment, and it must report NoDevice, not
    // the Cancelled that an abort gives.
    bed_->unplug(*card_);
    ASSERT_TRUE(listener.waitDone(kReturnLimitMs)) << "unplug did not end the transfer";
    EXPECT_EQ(listener.status, TransferStatus::NoDevice);

    // Every later request fails the same way; closing is safe.
    uint32_t moved = 0;
    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::NoDevice);
    // Closed here rather than left to TearDown(), so that closing a connection whose card is gone
    // is part of the test.
    connection_.reset();
}

// The same path as users take it: the card library's device class on the
// libusb backend, card errors and all.
TEST_F(LibusbBackendTest, CardLibraryOverLibusbGivesCode6AfterAnUnplug)
{
    // Only a raw pointer is passed and backend_ remains the owner, so it has to be cleared again
    // before TearDown() destroys the backend.
    kit::setActiveBackend(backend_.get());
    {
        CQuorUSBDevice device;
        ASSERT_EQ(device.deviceCount(), 1);
        ASSERT_TRUE(device.open(0));
        EXPECT_EQ(device.endPointCount(), 5);
        // Drops whatever was recorded while opening, so the comparison below sees exactly the two
        // register commands.
        cardsim::SimCard::instance().clearTransfers();
        const uint32_t value = 0x12345678;
        uint32_t back = 0;
        EXPECT_EQ(device.writeFpga(&value, 1, 0x10, 0), 0);
        EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 0);
        EXPECT_EQ(back, 0x12345678u);
        // The host value 0x12345678 goes out as 12 34 56 78, high byte first, whatever the byte
        // order of the machine.
        EXPECT_EQ(receivedOn(kRegisterCommandEndpoint),
                  (std::vector<std::vector<uint8_t>>{{0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78},
                                                     {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}}));

        bed_->unplug(*card_);
        // Calls that returned 0 before the unplug now return 6, for a register read and a display
        // write alike.
        EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 6);
        EXPECT_EQ(device.writeDisplay("Stop", 4), 6);
        device.close();
        EXPECT_FALSE(device.isOpen());
    }
    // The inner block has already destroyed the device, so nothing uses the backend when it is
    // withdrawn.
    kit::setActiveBackend(nullptr);
}

}  // namespace
}  // namespace quor::usbfs
