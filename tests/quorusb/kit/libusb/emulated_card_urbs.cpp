#include "usbfs_testbed.h"

#include "platform/clock.h"

#include <umockdev.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quor::usbfs {

using kit::SetupPacket;
using kit::TransferStatus;

namespace {

// What the emulated kernel offers: with these, libusb sends every transfer
// as one URB, whatever its size.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// How often an abort is repeated while a URB that is no longer wanted still
// sits in the model: an abort that came just before the model started
// waiting would otherwise be lost.
constexpr uint32_t kAbortRetryMs = 5;

// The setup packet at the head of a control URB's buffer (little-endian).
constexpr size_t kSetupSize = 8;
constexpr size_t kSetupOffsetRequestType = 0;
constexpr size_t kSetupOffsetRequest = 1;
constexpr size_t kSetupOffsetValue = 2;
constexpr size_t kSetupOffsetIndex = 4;
constexpr size_t kSetupOffsetLength = 6;

constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeStandard = 0x00;
constexpr uint8_t kRequestGetStatus = 0x00;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestGetConfiguration = 0x08;
constexpr uint8_t kRequestGetInterface = 0x0A;

constexpr uint8_t kDescriptorTypeDevice = 0x01;
constexpr uint8_t kDescriptorTypeConfig = 0x02;
constexpr uint8_t kDescriptorTypeString = 0x03;
constexpr uint16_t kLangIdEnglishUs = 0x0409;

constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kDeviceOffsetVendor = 8;
constexpr size_t kDeviceOffsetProduct = 10;
constexpr size_t kDeviceOffsetManufacturerString = 14;
constexpr size_t kDeviceOffsetProductString = 15;
constexpr size_t kDeviceOffsetSerialString = 16;
constexpr size_t kConfigOffsetValue = 5;

constexpr uint8_t kAttributesBulk = 2;
constexpr uint8_t kAttributesInterrupt = 3;

// A pipe of one page is full with one byte in it: that byte is the token
// whose absence makes the node writable, i.e. tells libusb that URBs wait to
// be reaped.
constexpr int kFifoSize = 4096;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

SetupPacket unpackSetup(const uint8_t* bytes)
{
    SetupPacket s;
    s.bmRequestType = bytes[kSetupOffsetRequestType];
    s.bRequest = bytes[kSetupOffsetRequest];
    s.wValue = le16(bytes + kSetupOffsetValue);
    s.wIndex = le16(bytes + kSetupOffsetIndex);
    s.wLength = le16(bytes + kSetupOffsetLength);
    return s;
}

// The URB status the kernel would report for the model's answer.
int urbStatusFor(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Completed:
    case TransferStatus::TimedOut: return 0;  // only with data: the part that came
    case TransferStatus::Stalled: return -EPIPE;
    case TransferStatus::Overflow: return -EOVERFLOW;
    case TransferStatus::NoDevice: return -ESHUTDOWN;
    case TransferStatus::Cancelled:
    case TransferStatus::Failed: return -EPROTO;
    }
    return -EPROTO;
}

void succeed(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, 0, 0); }
void fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// One submitted URB. The umockdev objects are touched only on umockdev's
// worker thread (submit, reap); the model works on `payload` alone.
struct Urb {
    enum class Phase { Queued, Running, Finished };

    ~Urb()
    {
        if (bufferData) g_object_unref(bufferData);
        if (urbData) g_object_unref(urbData);
        if (client) g_object_unref(client);
    }

    bool in() const
    {
        return type == USBDEVFS_URB_TYPE_CONTROL ? (setup.bmRequestType & kDirectionIn) != 0
                                                 : (endpoint & kDirectionIn) != 0;
    }
    uint8_t lane() const { return type == USBDEVFS_URB_TYPE_CONTROL ? 0 : endpoint; }

    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urbData = nullptr;
    UMockdevIoctlData* bufferData = nullptr;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    SetupPacket setup;
    std::vector<uint8_t> payload;  // the data stage: OUT data, or room for IN data

    // Guarded by State::mutex.
    Phase phase = Phase::Queued;
    bool discarded = false;  // ended without the model's answer: no data goes back
    // DISCARDURB came while the model had it: it ends when the model lets go,
    // with what moved by then.
    bool unlinking = false;
    int status = 0;
    uint32_t actual = 0;
};

using UrbPtr = std::shared_ptr<Urb>;

}  // namespace

struct EmulatedCard::State {
    std::unique_ptr<kit::DeviceConnection> model;
    kit::DeviceInfo info;
    std::string devicePath;
    std::string sysfsPath;
    UMockdevIoctlBase* handler = nullptr;
    int fifo = -1;

    // One thread per endpoint (control: 0) so that a URB the model holds
    // back delays only its own endpoint.
    struct Lane {
        std::deque<UrbPtr> queue;
        UrbPtr current;  // the URB in the model
        std::condition_variable wake;
        std::thread thread;
    };

    std::mutex mutex;
    bool tokenIn = false;
    bool unplugged = false;
    bool claimedElsewhere = false;
    bool unconfigured = false;
    bool stopping = false;
    std::vector<UrbPtr> live;       // queued or running, in submission order
    std::deque<UrbPtr> finished;    // waiting to be reaped, in completion order
    std::map<uint8_t, std::unique_ptr<Lane>> lanes;
    std::map<uint8_t, unsigned> mostInFlight;  // per lane, since plugged
    std::set<uint8_t> toggleOutOfStep;         // IN endpoints whose next packet the host drops
    unsigned refusedEndpointResets = 0;        // CLEAR_HALTs with transfers queued (a kernel error each)
    // Aborts the model's wait for URBs that ended without it.
    std::condition_variable abandoned;
    std::thread watchdog;

    ~State()
    {
        stop();
        if (handler) g_object_unref(handler);
        if (fifo >= 0) close(fifo);
    }

    // ---- umockdev's worker thread -------------------------------------

    gboolean handle(UMockdevIoctlClient* client)
    {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        dropVanishedClients();

        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!caps) { fail(client, EFAULT); return TRUE; }
            std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
            succeed(client);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {
            std::unique_lock<std::mutex> lock(mutex);
            // The kernel's claimintf (drivers/usb/core/devio.c) finds no
            // interface of that number in the active configuration, none
            // at all while the device is unconfigured: ENOENT.
            const int error = unplugged ? ENODEV : unconfigured ? ENOENT : claimedElsewhere ? EBUSY : 0;
            lock.unlock();
            error ? fail(client, error) : succeed(client);
            return TRUE;
        }
        case USBDEVFS_RELEASEINTERFACE:
            isUnplugged() ? fail(client, ENODEV) : succeed(client);
            return TRUE;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is ever bound to the card.
            fail(client, isUnplugged() ? ENODEV : ENODATA);
            return TRUE;
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
            if (!d) { fail(client, EFAULT); return TRUE; }
            usbdevfs_setinterface set{};
            std::memcpy(&set, d->data, sizeof set);
            if (isUnplugged()) { fail(client, ENODEV); return TRUE; }
            model->setAltSetting(static_cast<uint8_t>(set.altsetting)) ? succeed(client) : fail(client, EINVAL);
            return TRUE;
        }
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            if (!d) { fail(client, EFAULT); return TRUE; }
            unsigned int endpoint = 0;
            std::memcpy(&endpoint, d->data, sizeof endpoint);
            if (isUnplugged()) { fail(client, ENODEV); return TRUE; }
            noteClearHalt(static_cast<uint8_t>(endpoint));
            model->resetPipe(static_cast<uint8_t>(endpoint)) ? succeed(client) : fail(client, EIO);
            return TRUE;
        }
        case USBDEVFS_RESET:
            if (isUnplugged()) { fail(client, ENODEV); return TRUE; }
            model->reset() ? succeed(client) : fail(client, EIO);
            return TRUE;
        case USBDEVFS_SUBMITURB: submit(client, arg); return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: reap(client, arg); return TRUE;
        case USBDEVFS_DISCARDURB: discard(client, arg); return TRUE;
        default: fail(client, ENOTTY); return TRUE;
        }
    }

    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        if (isUnplugged()) return fail(client, ENODEV);
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urbData) return fail(client, EFAULT);
        usbdevfs_urb header{};
        std::memcpy(&header, urbData->data, sizeof header);
        if (header.buffer_length < 0) return fail(client, EINVAL);
        const size_t length = static_cast<size_t>(header.buffer_length);
        UMockdevIoctlData* bufferData = nullptr;
        if (length > 0) {
            bufferData = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), length, nullptr);
            if (!bufferData) return fail(client, EFAULT);
        }

        auto urb = std::make_shared<Urb>();
        urb->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        urb->urbData = static_cast<UMockdevIoctlData*>(g_object_ref(urbData));
        urb->bufferData = bufferData ? static_cast<UMockdevIoctlData*>(g_object_ref(bufferData)) : nullptr;
        urb->type = header.type;
        urb->endpoint = header.endpoint;
        const uint8_t* bytes = bufferData ? bufferData->data : nullptr;

        switch (header.type) {
        case USBDEVFS_URB_TYPE_CONTROL: {
            if (length < kSetupSize) return fail(client, EINVAL);
            urb->setup = unpackSetup(bytes);
            const size_t stage = std::min<size_t>(urb->setup.wLength, length - kSetupSize);
            urb->payload.assign(stage, 0);
            if (!urb->in() && stage) std::memcpy(urb->payload.data(), bytes + kSetupSize, stage);
            break;
        }
        case USBDEVFS_URB_TYPE_BULK:
        case USBDEVFS_URB_TYPE_INTERRUPT:
            urb->payload.assign(length, 0);
            if (!urb->in() && length) std::memcpy(urb->payload.data(), bytes, length);
            break;
        default: return fail(client, EINVAL);  // no isochronous endpoints on the card
        }

        {
            std::lock_guard<std::mutex> lock(mutex);
            // Checked again with the URB's entry: an unplug between the first
            // check and here must not let it reach the model.
            if (unplugged) return fail(client, ENODEV);
            live.push_back(urb);
            noteInFlight(urb->lane());
            Lane& lane = laneFor(urb->lane());
            lane.queue.push_back(urb);
            lane.wake.notify_one();
        }
        succeed(client);
    }

    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        UrbPtr urb;
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Only the caller's own URBs: another open of the node has its own.
            auto it = std::find_if(finished.begin(), finished.end(), [&](const UrbPtr& u) { return u->client == client; });
            if (it != finished.end()) {
                urb = *it;
                finished.erase(it);
                updateToken();
            }
            gone = unplugged;
        }
        if (!urb) return fail(client, gone ? ENODEV : EAGAIN);

        const int status = urb->status;
        const int actual = static_cast<int>(urb->actual);
        std::memcpy(urb->urbData->data + offsetof(usbdevfs_urb, status), &status, sizeof status);
        std::memcpy(urb->urbData->data + offsetof(usbdevfs_urb, actual_length), &actual, sizeof actual);
        if (!urb->discarded && urb->in() && urb->actual > 0 && urb->bufferData) {
            const size_t offset = urb->type == USBDEVFS_URB_TYPE_CONTROL ? kSetupSize : 0;
            const size_t room = static_cast<size_t>(urb->bufferData->data_len) - offset;
            std::memcpy(urb->bufferData->data + offset, urb->payload.data(), std::min<size_t>(urb->actual, room));
        }

        // The argument points at the caller's URB pointer: make it point at
        // the reaped URB (which umockdev then writes back).
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (!slot) return fail(client, EFAULT);
        umockdev_ioctl_data_set_ptr(slot, 0, urb->urbData);
        succeed(client);
    }

    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        gulong address = 0;
        std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
        UrbPtr urb;
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = std::find_if(live.begin(), live.end(), [&](const UrbPtr& u) {
                return u->client == client && u->urbData->client_addr == address;
            });
            if (it != live.end()) {
                urb = *it;
                running = urb->phase == Urb::Phase::Running;
                // The kernel's unlink is asynchronous (usb_unlink_urb): a URB
                // the controller is working on is given back only when the
                // controller lets go of it, with -ENOENT and the bytes that
                // moved until then in actual_length, which may be all of them
                // (libusb's io.c: "do not assume that no data was
                // transferred"). Only a queued one ends at once, untouched.
                if (running) {
                    urb->unlinking = true;
                    abandoned.notify_all();
                } else {
                    finishLocked(urb, -ENOENT, 0, true);
                }
            }
        }
        // As the kernel: a URB already completed cannot be discarded, the
        // caller reaps it with its own status.
        if (!urb) return fail(client, EINVAL);
        if (running) model->abort(urb->endpoint);
        succeed(client);
    }

    // CLEAR_HALT sends CLEAR_FEATURE(ENDPOINT_HALT), which starts the card's
    // data toggle afresh, and then resets the host's side of the endpoint.
    // The kernel's xHCI driver refuses that reset while transfers are queued
    // on the endpoint (drivers/usb/host/xhci.c, xhci_endpoint_reset: "EP not
    // empty, refuse reset"): the host's toggle stays as it was, and the
    // card's next packet on that endpoint, sent with the fresh toggle, is
    // taken for a repeat and dropped. It is always dropped here, the stricter
    // of the two outcomes the toggle's state gives on a real bus.
    void noteClearHalt(uint8_t endpoint)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const bool busy = std::any_of(live.begin(), live.end(), [&](const UrbPtr& u) {
            return u->type != USBDEVFS_URB_TYPE_CONTROL && u->endpoint == endpoint;
        });
        if (busy && (endpoint & kDirectionIn)) toggleOutOfStep.insert(endpoint);
        if (busy) ++refusedEndpointResets;
    }

    // True (once) when the card's packet on `endpoint` is dropped as a repeat.
    bool dropAsRepeat(uint8_t endpoint)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return toggleOutOfStep.erase(endpoint) != 0;
    }

    // umockdev 0.17 tells nobody when a client closes the node: URBs of a
    // client gone are dropped when the next request comes.
    void dropVanishedClients()
    {
        std::vector<uint8_t> toAbort;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const UrbPtr& urb : std::vector<UrbPtr>(live)) {
                if (umockdev_ioctl_client_get_connected(urb->client)) continue;
                if (urb->phase == Urb::Phase::Running) toAbort.push_back(urb->endpoint);
                finishLocked(urb, -ENOENT, 0, true);
            }
            finished.erase(std::remove_if(finished.begin(), finished.end(),
                                          [](const UrbPtr& u) { return !umockdev_ioctl_client_get_connected(u->client); }),
                           finished.end());
            updateToken();
        }
        for (uint8_t endpoint : toAbort) model->abort(endpoint);
    }

    void noteInFlight(uint8_t lane)  // under mutex
    {
        auto ofLane = [lane](const UrbPtr& u) { return u->lane() == lane; };
        const auto now = static_cast<unsigned>(std::count_if(live.begin(), live.end(), ofLane) +
                                               std::count_if(finished.begin(), finished.end(), ofLane));
        unsigned& most = mostInFlight[lane];
        most = std::max(most, now);
    }

    // ---- the lanes ------------------------------------------------------

    Lane& laneFor(uint8_t key)  // under mutex
    {
        if (!watchdog.joinable()) watchdog = std::thread([this] { runWatchdog(); });
        std::unique_ptr<Lane>& lane = lanes[key];
        if (!lane) {
            lane = std::make_unique<Lane>();
            Lane* raw = lane.get();
            lane->thread = std::thread([this, raw] { runLane(*raw); });
        }
        return *lane;
    }

    void runLane(Lane& lane)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            lane.wake.wait(lock, [&] { return stopping || !lane.queue.empty(); });
            if (stopping) return;
            UrbPtr urb = lane.queue.front();
            lane.queue.pop_front();
            if (urb->phase != Urb::Phase::Queued) continue;  // discarded while queued
            urb->phase = Urb::Phase::Running;
            lane.current = urb;
            lock.unlock();
            uint32_t moved = 0;
            const int status = execute(*urb, moved);
            lock.lock();
            lane.current.reset();
            if (urb->phase == Urb::Phase::Running) finishLocked(urb, status, moved, false);
        }
    }

    bool stillWanted(const Urb& urb)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return urb.phase == Urb::Phase::Running && !urb.unlinking && !stopping;
    }

    // Carries one URB to the model; returns its URB status. The model may
    // wait as long as it likes: abort() ends the wait when the URB is no
    // longer wanted.
    int execute(Urb& urb, uint32_t& moved)
    {
        uint8_t* data = urb.payload.empty() ? nullptr : urb.payload.data();
        for (;;) {
            moved = 0;
            TransferStatus status;
            if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
                if (answerStandard(urb, moved, status)) return urbStatusFor(status);
                status = model->control(urb.setup, data, kit::kInfiniteTimeout, moved);
            } else {
                const uint8_t attributes = urb.type == USBDEVFS_URB_TYPE_BULK ? kAttributesBulk : kAttributesInterrupt;
                status = model->transfer(urb.endpoint, attributes, data, static_cast<uint32_t>(urb.payload.size()),
                                         kit::kInfiniteTimeout, moved);
            }
            // Unlinked meanwhile: -ENOENT, with whatever the model moved.
            if (!stillWanted(urb)) return -ENOENT;
            // The card sent it, the host dropped it: the URB waits on.
            if (urb.in() && urb.type != USBDEVFS_URB_TYPE_CONTROL && status == TransferStatus::Completed && moved > 0 &&
                dropAsRepeat(urb.endpoint))
                continue;
            // An abort meant for an earlier URB of the endpoint hit this one,
            // or the model gave up waiting: on the bus the card just NAKs on.
            const bool nak = (status == TransferStatus::Cancelled || status == TransferStatus::TimedOut) && moved == 0;
            if (!nak) return urbStatusFor(status);
        }
    }

    void runWatchdog()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::vector<uint8_t> endpoints;
            abandoned.wait(lock, [&] {
                endpoints = abandonedEndpoints();
                return stopping || !endpoints.empty();
            });
            if (stopping && endpoints.empty()) return;
            lock.unlock();
            for (uint8_t endpoint : endpoints) model->abort(endpoint);
            platform::sleepMs(kAbortRetryMs);
            lock.lock();
        }
    }

    std::vector<uint8_t> abandonedEndpoints()  // under mutex
    {
        std::vector<uint8_t> endpoints;
        for (const auto& entry : lanes) {
            const UrbPtr& urb = entry.second->current;
            if (urb && (urb->phase != Urb::Phase::Running || urb->unlinking || stopping))
                endpoints.push_back(urb->endpoint);
        }
        return endpoints;
    }

    // Standard requests that a USB device controller answers from its own
    // record; false for those that go to the model.
    bool answerStandard(Urb& urb, uint32_t& moved, TransferStatus& status)
    {
        const SetupPacket& s = urb.setup;
        if ((s.bmRequestType & kRequestTypeMask) != kRequestTypeStandard || !(s.bmRequestType & kDirectionIn))
            return false;
        std::vector<uint8_t> reply;
        switch (s.bRequest) {
        case kRequestGetDescriptor: reply = descriptor(static_cast<uint8_t>(s.wValue >> 8), s.wValue & 0xFF); break;
        case kRequestGetConfiguration: reply = {activeConfigValue()}; break;
        case kRequestGetInterface: {
            const int alt = model->currentAltSetting();
            if (alt >= 0) reply = {static_cast<uint8_t>(alt)};
            break;
        }
        case kRequestGetStatus: reply = {0, 0}; break;
        default: return false;
        }
        if (reply.empty()) {
            status = TransferStatus::Stalled;
            return true;
        }
        moved = static_cast<uint32_t>(std::min(reply.size(), urb.payload.size()));
        std::copy(reply.begin(), reply.begin() + moved, urb.payload.begin());
        status = TransferStatus::Completed;
        return true;
    }

    uint8_t activeConfigValue() const
    {
        const size_t index = info.activeConfigIndex < info.configDescriptors.size() ? info.activeConfigIndex : 0;
        return info.configDescriptors.empty() ? 0 : info.configDescriptors[index][kConfigOffsetValue];
    }

    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index) const
    {
        if (type == kDescriptorTypeDevice && index == 0) return info.deviceDescriptor;
        if (type == kDescriptorTypeConfig)
            return index < info.configDescriptors.size() ? info.configDescriptors[index] : std::vector<uint8_t>{};
        if (type != kDescriptorTypeString) return {};
        if (index == 0)
            return {4, kDescriptorTypeString, kLangIdEnglishUs & 0xFF, kLangIdEnglishUs >> 8};
        const std::u16string* text = nullptr;
        if (index == info.deviceDescriptor[kDeviceOffsetManufacturerString]) text = &info.manufacturer;
        else if (index == info.deviceDescriptor[kDeviceOffsetProductString]) text = &info.product;
        else if (index == info.deviceDescriptor[kDeviceOffsetSerialString]) text = &info.serialNumber;
        if (!text) return {};
        std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * text->size()), kDescriptorTypeString};
        for (char16_t c : *text) {
            out.push_back(static_cast<uint8_t>(c & 0xFF));
            out.push_back(static_cast<uint8_t>(c >> 8));
        }
        return out;
    }

    // ---- shared -----------------------------------------------------------

    bool isUnplugged()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return unplugged;
    }

    void finishLocked(const UrbPtr& urb, int status, uint32_t actual, bool discarded)
    {
        urb->phase = Urb::Phase::Finished;
        urb->status = status;
        urb->actual = actual;
        urb->discarded = discarded;
        live.erase(std::remove(live.begin(), live.end(), urb), live.end());
        finished.push_back(urb);
        updateToken();
        abandoned.notify_all();
    }

    void updateToken()  // under mutex
    {
        const bool reapable = !finished.empty();
        uint8_t byte = 0;
        if (reapable && tokenIn) {
            if (read(fifo, &byte, 1) == 1) tokenIn = false;
        } else if (!reapable && !tokenIn) {
            if (write(fifo, &byte, 1) == 1) tokenIn = true;
        }
    }

    void unplug()
    {
        std::vector<uint8_t> toAbort;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (unplugged) return;
            unplugged = true;
            for (const UrbPtr& urb : std::vector<UrbPtr>(live)) {
                if (urb->phase == Urb::Phase::Running) toAbort.push_back(urb->endpoint);
                finishLocked(urb, -ESHUTDOWN, 0, true);
            }
        }
        for (uint8_t endpoint : toAbort) model->abort(endpoint);
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            for (auto& entry : lanes) entry.second->wake.notify_all();
            abandoned.notify_all();
        }
        for (auto& entry : lanes)
            if (entry.second->thread.joinable()) entry.second->thread.join();
        {
            // The lanes are gone: let the watchdog see that nothing is left.
            std::lock_guard<std::mutex> lock(mutex);
            abandoned.notify_all();
        }
        if (watchdog.joinable()) watchdog.join();
        lanes.clear();
        live.clear();
        finished.clear();
    }

    bool pendingIn(uint8_t endpoint)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(live.begin(), live.end(), [&](const UrbPtr& u) {
            return u->phase == Urb::Phase::Running && u->lane() == endpoint;
        });
    }
};

namespace {

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state)
{
    return static_cast<EmulatedCard::State*>(state)->handle(client);
}

}  // namespace

EmulatedCard::EmulatedCard(std::unique_ptr<State> state) : state_(std::move(state)) {}
EmulatedCard::~EmulatedCard() = default;

const std::string& EmulatedCard::devicePath() const { return state_->devicePath; }
const kit::DeviceInfo& EmulatedCard::modelInfo() const { return state_->info; }

void EmulatedCard::setClaimedElsewhere(bool claimed)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->claimedElsewhere = claimed;
}

void EmulatedCard::setUnconfigured(bool unconfigured)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->unconfigured = unconfigured;
}

bool eventually(const std::function<bool()>& ready, uint32_t limitMs)
{
    const uint32_t start = platform::tickMs();
    while (!ready()) {
        if (platform::tickMs() - start >= limitMs) return false;
        platform::sleepMs(1);
    }
    return true;
}

bool EmulatedCard::waitUntilPending(uint8_t endpoint, uint32_t limitMs)
{
    return eventually([&] { return state_->pendingIn(endpoint); }, limitMs);
}

unsigned EmulatedCard::mostInFlight(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->mostInFlight.find(endpoint);
    return it == state_->mostInFlight.end() ? 0 : it->second;
}

unsigned EmulatedCard::refusedEndpointResets() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->refusedEndpointResets;
}

size_t EmulatedCard::inFlight() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->live.size() + state_->finished.size();
}

UsbfsTestbed::UsbfsTestbed() : testbed_(umockdev_testbed_new())
{
    // Asked only now: the answer is cached from the first call, which must
    // see the testbed.
    mocked_ = umockdev_in_mock_environment();
}

UsbfsTestbed::~UsbfsTestbed()
{
    // The model threads first (they may hold the model in a wait), then
    // umockdev's worker thread with the testbed, then the URBs' objects.
    for (auto& card : cards_) card->state_->stop();
    g_object_unref(testbed_);
    cards_.clear();
}

bool UsbfsTestbed::mocked() const { return mocked_; }

EmulatedCard& UsbfsTestbed::plug(std::unique_ptr<kit::DeviceConnection> model, uint8_t bus, uint8_t address)
{
    auto state = std::make_unique<EmulatedCard::State>();
    state->info = model->info();
    state->model = std::move(model);
    const kit::DeviceInfo& info = state->info;
    if (info.deviceDescriptor.size() != kDeviceDescriptorSize || info.configDescriptors.empty())
        throw std::invalid_argument("card model without device or configuration descriptor");

    char text[160];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", bus, address);
    state->devicePath = text;
    std::snprintf(text, sizeof text, "/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", bus, bus, address);
    const std::string devpath = text;
    state->sysfsPath = "/sys" + devpath;

    std::vector<uint8_t> descriptors = info.deviceDescriptor;
    for (const auto& config : info.configDescriptors) descriptors.insert(descriptors.end(), config.begin(), config.end());

    char vendor[8];
    char product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", le16(info.deviceDescriptor.data() + kDeviceOffsetVendor));
    std::snprintf(product, sizeof product, "%04x", le16(info.deviceDescriptor.data() + kDeviceOffsetProduct));

    std::string record;
    record += "P: " + devpath + "\n";
    record += "N: " + state->devicePath.substr(5) + "\n";
    record += "E: DEVNAME=" + state->devicePath + "\n";
    record += "E: SUBSYSTEM=usb\n";
    record += "E: DEVTYPE=usb_device\n";
    std::snprintf(text, sizeof text, "E: BUSNUM=%03u\nE: DEVNUM=%03u\n", bus, address);
    record += text;
    std::snprintf(text, sizeof text, "A: busnum=%u\\n\nA: devnum=%u\\n\nA: devpath=%u\\n\n", bus, address, address);
    record += text;
    record += std::string("A: idVendor=") + vendor + "\\n\n";
    record += std::string("A: idProduct=") + product + "\\n\n";
    record += "A: speed=480\\n\n";
    std::snprintf(text, sizeof text, "A: bConfigurationValue=%u\\n\nA: bNumConfigurations=%zu\\n\n",
                  state->activeConfigValue(), info.configDescriptors.size());
    record += text;
    record += "H: descriptors=" + hex(descriptors) + "\n";

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev rejected the device record: " + message);
    }

    state->handler = umockdev_ioctl_base_new();
    g_signal_connect(state->handler, "handle-ioctl", G_CALLBACK(onHandleIoctl), state.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, state->devicePath.c_str(), state->handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev refused the ioctl handler: " + message);
    }

    // The node umockdev made is a plain file, which poll() always reports
    // ready: libusb would spin on REAPURBNDELAY while a URB is pending. A
    // FIFO holding the token byte is not writable, one without it is.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string node = std::string(root) + state->devicePath;
    g_free(root);
    unlink(node.c_str());
    if (mkfifo(node.c_str(), 0666) != 0) throw std::runtime_error("cannot make the FIFO node " + node);
    state->fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (state->fifo < 0 || fcntl(state->fifo, F_SETPIPE_SZ, kFifoSize) < 0)
        throw std::runtime_error("cannot open the FIFO node " + node);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->updateToken();
    }

    cards_.push_back(std::unique_ptr<EmulatedCard>(new EmulatedCard(std::move(state))));
    return *cards_.back();
}

void UsbfsTestbed::unplug(EmulatedCard& card)
{
    card.state_->unplug();
    umockdev_testbed_remove_device(testbed_, card.state_->sysfsPath.c_str());
}

}  // namespace quor::usbfs
