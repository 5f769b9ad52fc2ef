// The libusb backend against the kernel's rules, on umockdev's emulated
// /dev/bus/usb: what a port reset, a new setting or a second claim does to
// transfers in flight, which devices with the card's IDs are cards, and an
// access refusal right after a card comes back on the bus.
#include "libusb_backend_fixture.h"

#include "QuorUsb.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace quor::usbfs {
namespace {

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

}  // namespace
}  // namespace quor::usbfs
