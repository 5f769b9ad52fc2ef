#include "emulated_card.h"

#include "platform/clock.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace quor::usbfs {

using kit::SetupPacket;
using kit::TransferStatus;

namespace {

// How often an abort is repeated while a URB that is no longer wanted still
// sits in the model: an abort that came just before the model started
// waiting would otherwise be lost.
constexpr uint32_t kAbortRetryMs = 5;

// The setup packet's fields (little-endian).
constexpr size_t kSetupOffsetRequestType = 0;
constexpr size_t kSetupOffsetRequest = 1;
constexpr size_t kSetupOffsetValue = 2;
constexpr size_t kSetupOffsetIndex = 4;
constexpr size_t kSetupOffsetLength = 6;

constexpr uint8_t kAttributesBulk = 2;
constexpr uint8_t kAttributesInterrupt = 3;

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

}  // namespace

EmulatedCard::State::~State()
{
    stop();
    for (auto& claim : claims) g_object_unref(claim.second);
    if (handler) g_object_unref(handler);
    if (fifo >= 0) close(fifo);
}

void EmulatedCard::State::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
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
        // The kernel's proc_do_submiturb (drivers/usb/core/devio.c): an
        // endpoint the active configuration does not have is ENOENT; one of
        // an interface this file has not claimed claims it on the way
        // (checkintf), which fails as a claim does.
        if (header.type != USBDEVFS_URB_TYPE_CONTROL) {
            const int interface = interfaceOf(urb->endpoint);
            if (interface < 0) return fail(client, ENOENT);
            if (const int error = claimLocked(client, static_cast<unsigned>(interface))) return fail(client, error);
        }
        live.push_back(urb);
        noteInFlight(urb->lane());
        Lane& lane = laneFor(urb->lane());
        lane.queue.push_back(urb);
        lane.wake.notify_one();
    }
    succeed(client);
}

void EmulatedCard::State::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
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

void EmulatedCard::State::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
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

// True (once) when the card's packet on `endpoint` is dropped as a repeat.
bool EmulatedCard::State::dropAsRepeat(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    return toggleOutOfStep.erase(endpoint) != 0;
}

// umockdev 0.17 tells nobody when a client closes the node: URBs of a
// client gone are dropped when the next request comes.
void EmulatedCard::State::dropVanishedClients()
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

void EmulatedCard::State::noteInFlight(uint8_t lane)  // under mutex
{
    auto ofLane = [lane](const UrbPtr& u) { return u->lane() == lane; };
    const auto now = static_cast<unsigned>(std::count_if(live.begin(), live.end(), ofLane) +
                                           std::count_if(finished.begin(), finished.end(), ofLane));
    unsigned& most = mostInFlight[lane];
    most = std::max(most, now);
}

EmulatedCard::State::Lane& EmulatedCard::State::laneFor(uint8_t key)  // under mutex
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

void EmulatedCard::State::runLane(Lane& lane)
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

bool EmulatedCard::State::stillWanted(const Urb& urb)
{
    std::lock_guard<std::mutex> lock(mutex);
    return urb.phase == Urb::Phase::Running && !urb.unlinking && !stopping;
}

int EmulatedCard::State::unlinkedStatus(const Urb& urb)
{
    std::lock_guard<std::mutex> lock(mutex);
    return urb.unlinking ? urb.unlinkStatus : -ENOENT;
}

// Carries one URB to the model; returns its URB status. The model may
// wait as long as it likes: abort() ends the wait when the URB is no
// longer wanted.
int EmulatedCard::State::execute(Urb& urb, uint32_t& moved)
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
        // Unlinked meanwhile (-ENOENT, or -ESHUTDOWN when the kernel ended
        // it itself), with whatever the model moved.
        if (!stillWanted(urb)) return unlinkedStatus(urb);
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

void EmulatedCard::State::runWatchdog()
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

std::vector<uint8_t> EmulatedCard::State::abandonedEndpoints()  // under mutex
{
    std::vector<uint8_t> endpoints;
    for (const auto& entry : lanes) {
        const UrbPtr& urb = entry.second->current;
        if (urb && (urb->phase != Urb::Phase::Running || urb->unlinking || stopping))
            endpoints.push_back(urb->endpoint);
    }
    return endpoints;
}

bool EmulatedCard::State::isUnplugged()
{
    std::lock_guard<std::mutex> lock(mutex);
    return unplugged;
}

void EmulatedCard::State::finishLocked(const UrbPtr& urb, int status, uint32_t actual, bool discarded)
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

// The kernel ends URBs itself when their endpoint goes away under them
// (usb_disable_interface, usb_hcd_flush_endpoint in drivers/usb/core/hcd.c:
// -ESHUTDOWN) or their file gives the interface a new setting (usb_kill_urb:
// -ENOENT): one still queued ends at once, one the controller is working on
// when the controller lets go of it, with what moved by then.
std::vector<uint8_t> EmulatedCard::State::killLocked(const std::function<bool(const Urb&)>& which, int status)
{
    std::vector<uint8_t> running;
    for (const UrbPtr& urb : std::vector<UrbPtr>(live)) {
        if (!which(*urb) || urb->unlinking) continue;
        ++kernelEndedUrbs;
        if (urb->phase == Urb::Phase::Running) {
            urb->unlinking = true;
            urb->unlinkStatus = status;
            running.push_back(urb->endpoint);
        } else {
            finishLocked(urb, status, 0, true);
        }
    }
    if (!running.empty()) abandoned.notify_all();
    return running;
}

void EmulatedCard::State::updateToken()  // under mutex
{
    const bool reapable = !finished.empty();
    uint8_t byte = 0;
    if (reapable && tokenIn) {
        if (read(fifo, &byte, 1) == 1) tokenIn = false;
    } else if (!reapable && !tokenIn) {
        if (write(fifo, &byte, 1) == 1) tokenIn = true;
    }
}

void EmulatedCard::State::unplug()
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

void EmulatedCard::State::stop()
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

bool EmulatedCard::State::pendingIn(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(live.begin(), live.end(), [&](const UrbPtr& u) {
        return u->phase == Urb::Phase::Running && u->lane() == endpoint;
    });
}

}  // namespace quor::usbfs
