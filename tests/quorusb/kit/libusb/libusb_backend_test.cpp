// The libusb backend end to end: real libusb code against the simulated card
// on umockdev's emulated /dev/bus/usb.
#include "usbfs_testbed.h"

#include "QuorUsb.h"

#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"

#include "kit/libusb/libusb_backend.h"
#include "kit/usb_ids.h"
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quor::kit {

// Statuses by name in failure messages.
void PrintTo(TransferStatus status, std::ostream* os)
{
    static const char* const names[] = {"Completed", "TimedOut", "Stalled", "Cancelled", "NoDevice", "Overflow", "Failed"};
    const auto i = static_cast<size_t>(status);
    *os << (i < sizeof names / sizeof names[0] ? names[i] : "?");
}

}  // namespace quor::kit

namespace quor::usbfs {
namespace {

using kit::OpenError;
using kit::SetupPacket;
using kit::TransferStatus;

constexpr uint8_t kRegisterReplyEndpoint = 0x82;
constexpr uint8_t kRegisterCommandEndpoint = 0x04;
constexpr uint8_t kAttributesBulk = 2;
constexpr uint8_t kAttributesInterrupt = 3;

// Generous: these only keep a broken build from hanging the suite.
constexpr uint32_t kPendingLimitMs = 2000;
constexpr uint32_t kReturnLimitMs = 2000;

// The simulated card fresh from power-up; its connection is the model behind
// the emulated bus, which is the only way the test reaches it.
std::unique_ptr<kit::DeviceConnection> freshCard()
{
    cardsim::SimCard::instance().powerCycle();
    cardsim::SimCard::instance().setRecording(true);
    kit::OpenError error = kit::OpenError::None;
    std::unique_ptr<kit::DeviceConnection> card = quorusb_cardsim_backend(&quor::platform::clock)->open(kit::kPrimaryInterfaceGuid, 0, error);
    if (!card) throw std::runtime_error("the simulated card did not open");
    return card;
}

// What the card received on `endpoint` (OUT transfers), in order.
std::vector<std::vector<uint8_t>> receivedOn(uint8_t endpoint)
{
    std::vector<std::vector<uint8_t>> out;
    for (const cardsim::RecordedTransfer& t : cardsim::SimCard::instance().transfers())
        if (!t.control && t.endpoint == endpoint) out.push_back(t.data);
    return out;
}

// The interrupt IN endpoint of the card's first interface setting.
uint8_t interruptInEndpoint(const kit::DeviceInfo& info)
{
    const std::vector<uint8_t>& config = info.configDescriptors.at(0);
    for (size_t i = 0; i + 4 <= config.size() && config[i] != 0; i += config[i])
        if (config[i + 1] == 0x05 && (config[i + 2] & 0x80) && (config[i + 3] & 0x03) == kAttributesInterrupt)
            return config[i + 2];
    return 0;
}

// A device that is not a card but carries the card's IDs (the default IDs
// are shared test IDs): a vendor's other product, a keyboard. It answers no
// request of its own; the test looks at what reached its node.
class NotACard final : public kit::DeviceConnection {
public:
    // One interface of class `interfaceClass` with `endpoints` (address,
    // transfer type).
    NotACard(uint8_t interfaceClass, const std::vector<std::array<uint8_t, 2>>& endpoints)
    {
        const kit::UsbId id = kit::kDefaultPrimaryId;
        info_.deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(id.vendor & 0xFF),
                                  static_cast<uint8_t>(id.vendor >> 8), static_cast<uint8_t>(id.product & 0xFF),
                                  static_cast<uint8_t>(id.product >> 8), 0x00, 0x01, 0, 0, 0, 1};
        std::vector<uint8_t> config{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        config.insert(config.end(), {9, 4, 0, 0, static_cast<uint8_t>(endpoints.size()), interfaceClass, 0, 0, 0});
        for (const auto& ep : endpoints) config.insert(config.end(), {7, 5, ep[0], ep[1], 0x00, 0x02, 0});
        config[2] = static_cast<uint8_t>(config.size());
        info_.configDescriptors = {config};
    }

    const kit::DeviceInfo& info() const override { return info_; }
    TransferStatus control(const SetupPacket&, uint8_t*, uint32_t, uint32_t& moved) override
    {
        moved = 0;
        return TransferStatus::Stalled;
    }
    TransferStatus transfer(uint8_t, uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t& moved) override
    {
        moved = 0;
        return TransferStatus::Stalled;
    }
    void abort(uint8_t) override {}
    bool resetPipe(uint8_t) override { return false; }
    bool setAltSetting(uint8_t) override { return false; }
    int currentAltSetting() override { return 0; }
    bool reset() override { return false; }
    bool reconnect() override { return false; }

private:
    kit::DeviceInfo info_;
};

// The calling thread without the right to override file permissions, as a
// program not run as root: a node's mode then decides. Restored at the end.
class WithoutDacOverride {
public:
    WithoutDacOverride()
    {
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutDacOverride() { syscall(SYS_capset, &header_, saved_); }
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
};

// Virtual time for the opening thread, and udev applying its rule to the
// card's node after that thread's `grantAfter`-th sleep (0: never).
class UdevLateClock final : public platform::Clock {
public:
    UdevLateClock(EmulatedCard& card, unsigned grantAfter) : card_(card), grantAfter_(grantAfter) {}

    void sleepMs(uint32_t ms) override
    {
        inner_.sleepMs(ms);
        if (std::this_thread::get_id() != opener_) return;
        ++sleeps;
        sleptMs += ms;
        if (sleeps == grantAfter_) card_.setNodeAccessible(true);
    }
    uint32_t tickMs() override { return inner_.tickMs(); }
    uint64_t nowUs() override { return inner_.nowUs(); }

    unsigned sleeps = 0;
    uint32_t sleptMs = 0;

private:
    EmulatedCard& card_;
    unsigned grantAfter_;
    std::thread::id opener_ = std::this_thread::get_id();
    platform::VirtualClock inner_;
};

class LibusbBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::setClock(&clock_);
        bed_ = std::make_unique<UsbfsTestbed>();
        if (!bed_->mocked()) GTEST_SKIP() << "needs umockdev's preload library (run under umockdev-wrapper)";
        card_ = &bed_->plug(freshCard());
        backend_ = kit::makeLibusbBackend();
    }

    void TearDown() override
    {
        // Every libusb context ends before its testbed.
        connection_.reset();
        backend_.reset();
        bed_.reset();
        platform::setClock(nullptr);
    }

    kit::DeviceConnection& open()
    {
        OpenError error = OpenError::Failed;
        connection_ = backend_->open(kit::kPrimaryInterfaceGuid, 0, error);
        EXPECT_EQ(error, OpenError::None);
        if (!connection_) throw std::runtime_error("card did not open");
        return *connection_;
    }

    TransferStatus bulk(uint8_t endpoint, std::vector<uint8_t>& data, uint32_t timeoutMs, uint32_t& moved)
    {
        return connection_->transfer(endpoint, kAttributesBulk, data.data(), static_cast<uint32_t>(data.size()),
                                     timeoutMs, moved);
    }

    // Runs `work` on a thread of its own; `done` tells when it returned.
    struct Background {
        std::thread thread;
        std::atomic<bool> done{false};
        TransferStatus status = TransferStatus::Failed;
        uint32_t moved = 99;

        bool waitDone(uint32_t limitMs)
        {
            const uint32_t start = platform::tickMs();
            while (!done.load()) {
                if (platform::tickMs() - start >= limitMs) return false;
                platform::sleepMs(1);
            }
            thread.join();
            return true;
        }
    };

    void startInterruptRead(Background& bg, uint8_t endpoint, std::vector<uint8_t>& buffer)
    {
        bg.thread = std::thread([&, endpoint] {
            bg.status = connection_->transfer(endpoint, kAttributesInterrupt, buffer.data(),
                                              static_cast<uint32_t>(buffer.size()), kit::kInfiniteTimeout, bg.moved);
            bg.done.store(true);
        });
    }

    platform::RealClock clock_;
    std::unique_ptr<UsbfsTestbed> bed_;
    EmulatedCard* card_ = nullptr;
    std::unique_ptr<kit::Backend> backend_;
    std::unique_ptr<kit::DeviceConnection> connection_;
};

TEST_F(LibusbBackendTest, FindsTheCardByTheIdsOfEachGuid)
{
    struct Case {
        const char* name;
        const GUID& guid;
        const char* usbIds;  // QUORUSB_USB_IDS, or null
        unsigned expected;
    };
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
        if (c.usbIds)
            setenv("QUORUSB_USB_IDS", c.usbIds, 1);
        else
            unsetenv("QUORUSB_USB_IDS");
        EXPECT_EQ(backend_->deviceCount(c.guid), c.expected);

        // One past the last card is not there.
        OpenError error = OpenError::None;
        EXPECT_EQ(backend_->open(c.guid, c.expected, error), nullptr);
        EXPECT_EQ(error, OpenError::NotFound);
    }
    unsetenv("QUORUSB_USB_IDS");
}

TEST_F(LibusbBackendTest, OpenReadsDescriptorsAndStringsAsTheCardGivesThem)
{
    const kit::DeviceInfo& info = open().info();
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
    EXPECT_EQ(open().info().interfaceNumber, 0);
}

TEST_F(LibusbBackendTest, ListingReadsStringsBesideAProgramThatHoldsTheCard)
{
    card_->setClaimedElsewhere(true);
    const std::vector<kit::DeviceSummary> cards = backend_->list(kit::kPrimaryInterfaceGuid);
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
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(0xA0 + i);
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
    EXPECT_EQ(moved, 0u);
}

TEST_F(LibusbBackendTest, RegisterWriteThenReadOverTheBulkEndpoints)
{
    open();
    uint32_t moved = 0;
    std::vector<uint8_t> writeCommand = {0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, writeCommand, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 12u);

    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 8u);

    std::vector<uint8_t> reply(4, 0);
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
    EXPECT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);
}

TEST_F(LibusbBackendTest, ShortReplyCompletesWithTheBytesThatCame)
{
    open();
    uint32_t moved = 0;
    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);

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
    ASSERT_EQ(bulk(kRegisterReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0xCA, 0xFE, 0x00, 0x01}));
}

TEST_F(LibusbBackendTest, PendingInterruptReadEndsWithTheCardsMessageOrAnAbort)
{
    kit::DeviceConnection& card = open();
    const uint8_t endpoint = interruptInEndpoint(card.info());
    ASSERT_NE(endpoint, 0);

    // A read that waits until the card has something to say.
    std::vector<uint8_t> message(64, 0);
    Background first;
    startInterruptRead(first, endpoint, message);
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

    bed_->unplug(*card_);
    ASSERT_TRUE(listener.waitDone(kReturnLimitMs)) << "unplug did not end the transfer";
    EXPECT_EQ(listener.status, TransferStatus::NoDevice);

    // Every later request fails the same way; closing is safe.
    uint32_t moved = 0;
    std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::NoDevice);
    connection_.reset();
}

// The emulated card's rules, seen through libusb alone: a port reset or a
// release takes the interface's endpoints from under a pending read (the
// kernel's -ESHUTDOWN, which libusb reports as the device gone), a new
// setting kills it (-ENOENT, which libusb reports as completed, empty).
TEST_F(LibusbBackendTest, TheCardEndsPendingUrbsAsTheKernelDoes)
{
    const struct {
        const char* what;
        int (*request)(libusb_device_handle*);
        libusb_transfer_status ended;
    } cases[] = {
        {"reset", [](libusb_device_handle* h) { return libusb_reset_device(h); }, LIBUSB_TRANSFER_NO_DEVICE},
        {"release", [](libusb_device_handle* h) { return libusb_release_interface(h, 0); }, LIBUSB_TRANSFER_NO_DEVICE},
        {"setting", [](libusb_device_handle* h) { return libusb_set_interface_alt_setting(h, 0, 0); },
         LIBUSB_TRANSFER_COMPLETED},
    };
    const uint8_t interrupt = interruptInEndpoint(card_->modelInfo());
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        libusb_device_handle* handle =
            libusb_open_device_with_vid_pid(ctx, kit::kDefaultPrimaryId.vendor, kit::kDefaultPrimaryId.product);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(libusb_claim_interface(handle, 0), LIBUSB_SUCCESS);
        const unsigned endedBefore = card_->kernelEndedUrbs();

        unsigned char buffer[64];
        int done = 0;
        libusb_transfer* read = libusb_alloc_transfer(0);
        libusb_fill_interrupt_transfer(
            read, handle, interrupt, buffer, sizeof buffer, [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; },
            &done, 0);
        ASSERT_EQ(libusb_submit_transfer(read), LIBUSB_SUCCESS);
        ASSERT_TRUE(card_->waitUntilPending(interrupt, kPendingLimitMs));

        EXPECT_EQ(c.request(handle), LIBUSB_SUCCESS);
        const uint32_t start = platform::tickMs();
        while (!done && platform::tickMs() - start < kReturnLimitMs) {
            timeval slice{0, 10000};
            libusb_handle_events_timeout_completed(ctx, &slice, &done);
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(read->status, c.ended);
        EXPECT_EQ(read->actual_length, 0);
        EXPECT_EQ(card_->kernelEndedUrbs(), endedBefore + 1);
        libusb_free_transfer(read);
        // Released before the close: the card cannot tell a closed file
        // from an open one (see usbfs_testbed.h).
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    libusb_exit(ctx);
}

// The kernel lets one open file of the node hold the interface: another
// open in the same process is refused as another program's would be.
TEST_F(LibusbBackendTest, ASecondOpenOfTheCardInThisProcessIsBusy)
{
    open();
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Busy);

    connection_.reset();
    EXPECT_EQ(open().info().interfaceNumber, 0);
}

// A port reset (reset or reconnect) or a new setting takes the endpoints
// from under what is in flight: the backend ends it first, as a close would
// (the reset as for a card gone), so that the kernel never has to, and the
// card is usable again afterwards.
TEST_F(LibusbBackendTest, ResetAndNewSettingEndWhatIsInFlightFirst)
{
    const struct {
        const char* what;
        bool (*request)(kit::DeviceConnection&);
        TransferStatus ended;
    } cases[] = {
        {"reset", [](kit::DeviceConnection& c) { return c.reset(); }, TransferStatus::NoDevice},
        {"reconnect", [](kit::DeviceConnection& c) { return c.reconnect(); }, TransferStatus::NoDevice},
        {"setting", [](kit::DeviceConnection& c) { return c.setAltSetting(0); }, TransferStatus::Cancelled},
    };
    kit::DeviceConnection& card = open();
    const uint8_t interrupt = interruptInEndpoint(card.info());
    ASSERT_NE(interrupt, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> message(64, 0);
        Background listener;
        startInterruptRead(listener, interrupt, message);
        std::vector<uint8_t> reply(4, 0);
        Background reader;
        reader.thread = std::thread([&] {
            reader.status = bulk(kRegisterReplyEndpoint, reply, 60000, reader.moved);
            reader.done.store(true);
        });
        ASSERT_TRUE(card_->waitUntilPending(interrupt, kPendingLimitMs));
        ASSERT_TRUE(card_->waitUntilPending(kRegisterReplyEndpoint, kPendingLimitMs));

        EXPECT_TRUE(c.request(card));
        ASSERT_TRUE(listener.waitDone(kReturnLimitMs));
        ASSERT_TRUE(reader.waitDone(kReturnLimitMs));
        EXPECT_EQ(listener.status, c.ended);
        EXPECT_EQ(reader.status, c.ended);
        EXPECT_EQ(card_->kernelEndedUrbs(), 0u);

        cardsim::SimCard::instance().setFpgaRegister(0x30, 0x3030);
        uint32_t moved = 0;
        std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x01};
        ASSERT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::Completed);
        ASSERT_EQ(bulk(kRegisterReplyEndpoint, reply, 1000, moved), TransferStatus::Completed);
        EXPECT_EQ(reply, (std::vector<uint8_t>{0x00, 0x00, 0x30, 0x30}));
    }
}

// libusb's NOT_FOUND from a reset: the card came back as another device, or
// the interface went to another program before it could be claimed again.
// The handle is dead: the connection behaves as for a card gone, and nothing
// more goes to the card through it.
TEST_F(LibusbBackendTest, AResetThatLosesTheCardLeavesItGone)
{
    const struct {
        const char* what;
        void (*arrange)(EmulatedCard&);
    } cases[] = {
        {"comes back as another device", [](EmulatedCard& card) { card.setReenumeratesOnReset(true); }},
        {"taken by another program", [](EmulatedCard& card) { card.setTakenOnReset(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!backend_) {
            // The lost card's test bed goes with it; a fresh one for the next.
            bed_.reset();
            bed_ = std::make_unique<UsbfsTestbed>();
            card_ = &bed_->plug(freshCard());
            backend_ = kit::makeLibusbBackend();
        }
        kit::DeviceConnection& card = open();
        c.arrange(*card_);
        cardsim::SimCard::instance().clearTransfers();

        EXPECT_FALSE(card.reset());
        uint32_t moved = 99;
        std::vector<uint8_t> readCommand = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
        EXPECT_EQ(bulk(kRegisterCommandEndpoint, readCommand, 1000, moved), TransferStatus::NoDevice);
        EXPECT_EQ(moved, 0u);
        EXPECT_FALSE(card.reset());
        EXPECT_FALSE(card.setAltSetting(0));
        EXPECT_TRUE(receivedOn(kRegisterCommandEndpoint).empty());
        connection_.reset();
        backend_.reset();
    }
}

// The default IDs are shared test IDs: a device that carries them without
// the card's vendor-specific interface and endpoints is not a card. It is
// left alone (nothing reaches its node: no open, no claim, no driver
// detached), not counted, and a caller finds no card, as with none plugged;
// a card beside it is found as card 0.
TEST_F(LibusbBackendTest, ADeviceWithTheCardsIdsButNotItsInterfaceIsLeftAlone)
{
    const struct {
        const char* what;
        uint8_t interfaceClass;
        std::vector<std::array<uint8_t, 2>> endpoints;
    } cases[] = {
        {"a vendor device of other endpoints", 0xFF, {{0x81, 2}, {0x01, 2}}},
        {"a keyboard", 0x03, {{0x81, 3}}},
        {"the card's endpoints on a class interface", 0x0A, {{0x82, 2}, {0x04, 2}, {0x81, 3}, {0x08, 2}}},
        {"no configuration stream endpoint", 0xFF, {{0x82, 2}, {0x04, 2}, {0x81, 3}}},
        {"no interrupt endpoint", 0xFF, {{0x82, 2}, {0x04, 2}, {0x08, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connection_.reset();
        backend_.reset();
        bed_.reset();
        bed_ = std::make_unique<UsbfsTestbed>();
        EmulatedCard& other = bed_->plug(std::make_unique<NotACard>(c.interfaceClass, c.endpoints), 1, 2);
        backend_ = kit::makeLibusbBackend();

        EXPECT_EQ(backend_->deviceCount(kit::kPrimaryInterfaceGuid), 0u);
        EXPECT_TRUE(backend_->list(kit::kPrimaryInterfaceGuid).empty());
        OpenError error = OpenError::None;
        EXPECT_EQ(backend_->open(kit::kPrimaryInterfaceGuid, 0, error), nullptr);
        EXPECT_EQ(error, OpenError::NotFound);
        kit::setActiveBackend(backend_.get());
        {
            CQuorUSBDevice device;
            EXPECT_EQ(device.deviceCount(), 0);
            EXPECT_FALSE(device.open(0));
            EXPECT_EQ(device.lastOpenError(), QuorOpenError::NoCard);
        }
        kit::setActiveBackend(nullptr);

        // A card plugged beside it, seen by a fresh context.
        backend_.reset();
        card_ = &bed_->plug(freshCard(), 1, 3);
        backend_ = kit::makeLibusbBackend();
        EXPECT_EQ(backend_->deviceCount(kit::kPrimaryInterfaceGuid), 1u);
        EXPECT_EQ(open().info().devicePath, "/dev/bus/usb/001/003");
        EXPECT_EQ(other.requestsSeen(), 0u);
    }
}

// Right after a card comes back on the bus, udev may not yet have applied
// the rule that grants access to its new node: the open asks again for a
// short while (on the platform clock) before it reports the refusal.
TEST_F(LibusbBackendTest, AnAccessRefusalAtOpenIsAskedAgainBriefly)
{
    const struct {
        const char* what;
        unsigned grantAfter;  // sleeps of the opening thread; 0: never
        OpenError expected;
        unsigned sleeps;
    } cases[] = {
        {"the rule applied during the second wait", 2, OpenError::None, 2},
        {"the rule never applied", 0, OpenError::Access, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UdevLateClock clock(*card_, c.grantAfter);
        OpenError error = OpenError::Failed;
        {
            platform::setClock(&clock);
            WithoutDacOverride notRoot;
            card_->setNodeAccessible(false);
            connection_ = backend_->open(kit::kPrimaryInterfaceGuid, 0, error);
        }
        platform::setClock(&clock_);
        card_->setNodeAccessible(true);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(connection_ != nullptr, c.expected == OpenError::None);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        EXPECT_LE(clock.sleptMs, 300u);
        connection_.reset();
    }
}

// The same path as users take it: the card library's device class on the
// libusb backend, card errors and all.
TEST_F(LibusbBackendTest, CardLibraryOverLibusbGivesCode6AfterAnUnplug)
{
    kit::setActiveBackend(backend_.get());
    {
        CQuorUSBDevice device;
        ASSERT_EQ(device.deviceCount(), 1);
        ASSERT_TRUE(device.open(0));
        EXPECT_EQ(device.endPointCount(), 5);
        cardsim::SimCard::instance().clearTransfers();
        const uint32_t value = 0x12345678;
        uint32_t back = 0;
        EXPECT_EQ(device.writeFpga(&value, 1, 0x10, 0), 0);
        EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 0);
        EXPECT_EQ(back, 0x12345678u);
        EXPECT_EQ(receivedOn(kRegisterCommandEndpoint),
                  (std::vector<std::vector<uint8_t>>{{0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78},
                                                     {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}}));

        bed_->unplug(*card_);
        EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 6);
        EXPECT_EQ(device.writeDisplay("Stop", 4), 6);
        device.close();
        EXPECT_FALSE(device.isOpen());
    }
    kit::setActiveBackend(nullptr);
}

}  // namespace
}  // namespace quor::usbfs
