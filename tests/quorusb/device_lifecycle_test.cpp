/*
 * Follows a device object from construction through opening, copying and closing to the loss of
 * its card. Opening reads the descriptors and builds endpointList, with the control endpoint
 * first. Copies hold the same connection and endpoint objects, and the connection ends only when
 * its last holder closes or is destroyed. Closing also has to end a transfer that another thread
 * is still waiting on.
 */
#include "sim_card_test.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using quortest::TestDevice;

namespace {

class DeviceLifecycle : public quortest::SimCardTest {};

// Maps a null string to an empty one, so a missing descriptor string fails an expectation instead
// of being read through a null pointer.
std::u16string text16(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

TEST_F(DeviceLifecycle, DefaultConstructedDeviceIsClosedOnThePrimaryGuid)
{
    CQuorUSBDevice device;
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.deviceHandle(), QUOR_INVALID_HANDLE);
    EXPECT_TRUE(device.driverGUID() == quor::kit::kPrimaryInterfaceGuid);
    EXPECT_EQ(device.configCount(), 0);
    EXPECT_EQ(device.intfcCount(), 0);
    EXPECT_EQ(device.endPointCount(), 0);
    EXPECT_EQ(device.altIntfcCount(), 0);
    // The object is closed, yet the answer is 1 and not 5: readFpga checks its arguments before
    // the connection, the opposite order to ctrlReadWrite.
    EXPECT_EQ(device.readFpga(nullptr, 0, 0, 0), 1);
}

TEST_F(DeviceLifecycle, CardIsFoundUnderThePrimaryGuidOnly)
{
    CQuorUSBDevice primary;
    CQuorUSBDevice fallback(nullptr, quor::kit::kFallbackInterfaceGuid);
    EXPECT_EQ(primary.deviceCount(), 1);
    EXPECT_EQ(fallback.deviceCount(), 0);
    EXPECT_FALSE(fallback.open(0));
    card().setPresent(false);
    // The same object now counts 0 where it counted 1 above, so deviceCount looks for cards again
    // and keeps no earlier result.
    EXPECT_EQ(primary.deviceCount(), 0);
    EXPECT_FALSE(primary.open(0));
    EXPECT_FALSE(primary.isOpen());
}

TEST_F(DeviceLifecycle, OpenBuildsTheEndpointListInDescriptorOrder)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    EXPECT_TRUE(device.isOpen());
    EXPECT_NE(device.deviceHandle(), QUOR_INVALID_HANDLE);
    ASSERT_EQ(device.endPointCount(), 5);
    ASSERT_EQ(device.endpointList.size(), 5u);
    // Entry 0 is the control endpoint itself, not a second object for it. The four endpoints of
    // the interface follow, so expected[i] below belongs to entry i + 1.
    EXPECT_EQ(device.endpointList[0], device.controlEndpoint);
    EXPECT_EQ(device.controlEndpoint->address, 0);
    EXPECT_EQ(device.controlEndpoint->timeOut, 10000u);
    const struct {
        uint8_t address, attributes;
    } expected[] = {{0x82, 2}, {0x04, 2}, {0x81, 3}, {0x08, 2}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(device.endpointList[i + 1]->address, expected[i].address) << i;
        EXPECT_EQ(device.endpointList[i + 1]->attributes, expected[i].attributes) << i;
        EXPECT_EQ(device.endpointList[i + 1]->timeOut, 10000u) << i;
    }
    EXPECT_EQ(device.endpointList[1]->maxPacketSize, 512);
    EXPECT_EQ(device.configCount(), 1);
    EXPECT_EQ(device.intfcCount(), 1);
    EXPECT_EQ(device.altIntfc(), 0);
    EXPECT_EQ(device.altIntfcCount(), 0);
}

TEST_F(DeviceLifecycle, DescriptorsAndStringsComeFromTheCard)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    // The descriptor structures start zeroed, so a getter that wrote nothing would fail the length
    // and type checks.
    _USB_DEVICE_DESCRIPTOR dd{};
    device.getDeviceDescriptor(&dd);
    EXPECT_EQ(dd.bLength, 18);
    EXPECT_EQ(dd.bDescriptorType, 1);
    EXPECT_EQ(dd.idVendor, device.vendorID());
    EXPECT_EQ(dd.idProduct, device.productID());
    EXPECT_EQ(device.maxPacketSize(), dd.bMaxPacketSize0);

    _USB_CONFIGURATION_DESCRIPTOR cd{};
    device.getConfigDescriptor(&cd);
    EXPECT_EQ(cd.bDescriptorType, 2);
    EXPECT_EQ(cd.bNumInterfaces, 1);
    _USB_INTERFACE_DESCRIPTOR id{};
    device.getIntfcDescriptor(&id);
    EXPECT_EQ(id.bDescriptorType, 4);
    EXPECT_EQ(id.bNumEndpoints, 4);

    EXPECT_FALSE(text16(device.manufacturer()).empty());
    EXPECT_FALSE(text16(device.product()).empty());
    EXPECT_FALSE(text16(device.serialNumber()).empty());
    EXPECT_STRNE(device.devPath(), "");
}

TEST_F(DeviceLifecycle, GetUsbConfigOutOfRangeGivesConfigurationZero)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    // With a configCount of 1 only index 0 is valid; these try one below, one just past and one
    // far past the range.
    for (int index : {-1, 1, 200}) {
        CCyUSBConfig config = device.getUSBConfig(index);
        EXPECT_EQ(config.descriptor.bConfigurationValue, device.getUSBConfig(0).descriptor.bConfigurationValue);
        ASSERT_EQ(config.interfaces.size(), 1u);
        EXPECT_EQ(config.interfaces[0].endpoints.size(), 4u);
    }
}

TEST_F(DeviceLifecycle, OpenBeyondTheCountFailsAndLeavesTheObjectClosed)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    EXPECT_FALSE(device.open(1));  // closes the old connection first
    EXPECT_FALSE(device.isOpen());
    EXPECT_TRUE(device.endpointList.empty());
    device.close();  // closing a closed object does nothing
    device.close();
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.configCount(), 0);
}

TEST_F(DeviceLifecycle, OpenFlagOfTheConstructorOpensCardZero)
{
    CQuorUSBDevice device(nullptr, quor::kit::kPrimaryInterfaceGuid, 1);
    EXPECT_TRUE(device.isOpen());
}

TEST_F(DeviceLifecycle, CopiesShareTheConnectionUntilTheLastLetsGo)
{
    auto original = std::make_unique<CQuorUSBDevice>();
    ASSERT_TRUE(original->open(0));
    // One copy is made by the constructor and one by assignment, since both must take a share of
    // the connection.
    CQuorUSBDevice copy(*original);
    CQuorUSBDevice assigned;
    assigned = *original;
    EXPECT_TRUE(copy.isOpen());
    // The lists hold pointers, so equality means that the copies use the very same endpoint
    // objects.
    EXPECT_EQ(copy.endpointList, original->endpointList);

    // Closing and destroying are separate ways to let go, and neither may end the connection while
    // a copy holds it.
    original->close();
    EXPECT_FALSE(original->isOpen());
    original.reset();  // destroying it must leave the copies working

    const uint32_t value = 0xCAFEF00D;
    uint32_t readBack = 0;
    // Written through one copy and read back through the other, which shows that both still reach
    // the same card.
    EXPECT_EQ(copy.writeFpga(&value, 1, 0x20, 0), 0);
    EXPECT_EQ(assigned.readFpga(&readBack, 1, 0x20, 0), 0);
    EXPECT_EQ(readBack, value);

    // Now assigned is the only holder left, and its read must still work.
    copy.close();
    EXPECT_EQ(assigned.readFpga(&readBack, 1, 0x20, 0), 0);
}

TEST_F(DeviceLifecycle, SelfAssignmentKeepsTheConnection)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    CQuorUSBDevice& alias = device;
    // Here the object is the sole holder of its connection. An assignment that let go of the old
    // connection before taking the new one would close it.
    device = alias;
    EXPECT_TRUE(device.isOpen());
    EXPECT_EQ(device.endPointCount(), 5);
}

TEST_F(DeviceLifecycle, ClosingEndsATransferPendingOnAnotherThread)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    // Entry 3 is the endpoint at address 0x81. Without a time limit its read cannot end by timing
    // out, so only the close can finish it.
    UsbEndpoint* interrupt = device.endpointList[3];
    interrupt->timeOut = UsbEndpoint::kNoTimeLimit;
    // -1 means the listener has not finished, which keeps that state apart from 0, a failed
    // transfer, and 1, a successful one.
    std::atomic<int> result{-1};
    std::thread listener([&] {
        uint8_t message[4];
        uint32_t length = sizeof message;
        result = interrupt->transfer(message, length) ? 1 : 0;
    });
    // Closing before the read is pending would test nothing, so wait until the card sees it. The
    // spin limit keeps a read that never starts from hanging the test here.
    for (int spins = 0; card().pendingTransfers(0x81) == 0 && spins < 10000000; ++spins) std::this_thread::yield();
    ASSERT_EQ(card().pendingTransfers(0x81), 1u);
    device.close();  // the last holder: the pending read is ended, then freed
    // The join must come before result is read and before the locals that the listener uses go out
    // of scope.
    listener.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(card().openConnections(), 0u);
}

TEST_F(DeviceLifecycle, UnplugFailsTransfersAndClosingIsSafe)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    card().unplug();
    uint32_t value = 0;
    // The result is 6, not 5: after the unplug the object still holds its connection, and it is
    // the transfer that fails.
    EXPECT_EQ(device.readFpga(&value, 1, 0, 0), 6);
    EXPECT_EQ(device.deviceCount(), 0);
    device.close();
    EXPECT_FALSE(device.isOpen());
}

}  // namespace
