// The real backend: cards reached through libusb-1.0 (Linux usbfs).
//
// Recognition: Linux has no device interface GUIDs, so a card counts under a
// GUID when its (vendor ID, product ID) is in usbIdsFor(guid). Cards are
// numbered in the order of bus number, port path and address, so that the
// numbering does not depend on the order libusb happened to discover them.
//
// Event handling: no thread of our own. Each transfer is submitted with
// libusb's asynchronous API and the calling thread then drives libusb's events
// itself with libusb_handle_events_timeout_completed() and the transfer's own
// completion flag, as libusb prescribes for multi-threaded programs: one
// waiting thread holds the event lock and completes every thread's transfers,
// the others sleep on libusb's event-waiters condition until their flag is set
// or the lock comes free. abort() therefore only has to call
// libusb_cancel_transfer(); whichever thread handles events then reaps the
// cancelled transfer and its owner returns at once. Time-outs are libusb's own
// (a timer descriptor), so a transfer that runs out of time comes back as
// LIBUSB_TRANSFER_TIMED_OUT, never as a cancellation. A queue of bulk
// transfers (queueOut, queueIn) submits several the same way and waits for
// them oldest first; events handled while waiting for one complete the
// others, those of the other queues included.
#include "kit/libusb/libusb_backend.h"

#include "kit/standard_descriptors.h"
#include "kit/usb_ids.h"
#include "kit/utf16.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace quor::kit {

namespace {

// ---------------------------------------------------------------------------
// The edge: every libusb code is translated here and nowhere else.

// `abortRequested` tells whether abort() asked for the cancellation; any
// other cancellation is a failure of the event loop, not the caller's wish.
TransferStatus statusFromTransfer(libusb_transfer_status status, bool abortRequested)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return TransferStatus::Completed;
    case LIBUSB_TRANSFER_TIMED_OUT: return TransferStatus::TimedOut;
    case LIBUSB_TRANSFER_STALL: return TransferStatus::Stalled;
    case LIBUSB_TRANSFER_CANCELLED: return abortRequested ? TransferStatus::Cancelled : TransferStatus::Failed;
    case LIBUSB_TRANSFER_NO_DEVICE: return TransferStatus::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return TransferStatus::Overflow;
    case LIBUSB_TRANSFER_ERROR: return TransferStatus::Failed;
    }
    return TransferStatus::Failed;
}

// A transfer that could not even be submitted.
TransferStatus statusFromSubmitError(int error)
{
    switch (error) {
    case LIBUSB_ERROR_NO_DEVICE: return TransferStatus::NoDevice;
    case LIBUSB_ERROR_PIPE: return TransferStatus::Stalled;
    case LIBUSB_ERROR_TIMEOUT: return TransferStatus::TimedOut;
    case LIBUSB_ERROR_OVERFLOW: return TransferStatus::Overflow;
    default: return TransferStatus::Failed;
    }
}

OpenError openErrorFrom(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return OpenError::None;
    case LIBUSB_ERROR_ACCESS: return OpenError::Access;
    case LIBUSB_ERROR_BUSY: return OpenError::Busy;
    // Gone between enumeration and open.
    case LIBUSB_ERROR_NO_DEVICE: return OpenError::Gone;
    case LIBUSB_ERROR_NOT_FOUND: return OpenError::NotFound;
    default: return OpenError::Failed;
    }
}

// kInfiniteTimeout waits without limit (libusb's 0); a request for 0 ms is
// not "no limit" for the kit, so it gets the smallest limit libusb has.
unsigned int libusbTimeout(uint32_t timeoutMs)
{
    if (timeoutMs == kInfiniteTimeout) return 0;
    if (timeoutMs == 0) return 1;
    return timeoutMs;
}

// ---------------------------------------------------------------------------
// Standard requests and descriptor layout used while opening.

constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestGetInterface = 0x0A;
constexpr uint8_t kRequestTypeStandardDeviceIn = 0x80;
constexpr uint8_t kRequestTypeStandardInterfaceIn = 0x81;

using namespace usb;

// The interface the kit works with.
constexpr uint8_t kClaimedInterface = 0;

// How long one call into libusb's event handling may wait before the loop
// looks at the completion flag again (the flag normally ends the wait first).
constexpr int kEventWaitSeconds = 1;
// A cancelled transfer comes back within a few event passes; the wait for it
// before a halt is cleared is bounded (about 2 s).
constexpr unsigned kSettleWaits = 200;
constexpr long kSettleSliceUs = 10000;


// ---------------------------------------------------------------------------

// One libusb context, shared by the backend and its open connections, so that
// a connection that outlives its backend still has a live context.
class UsbContext {
public:
    UsbContext()
    {
        if (libusb_init(&ctx_) != LIBUSB_SUCCESS) ctx_ = nullptr;
    }
    ~UsbContext()
    {
        if (ctx_) libusb_exit(ctx_);
    }
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;

    libusb_context* get() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
};

bool isControlEndpoint(uint8_t endpoint) { return (endpoint & 0x7F) == 0; }

class LibusbConnection final : public DeviceConnection {
public:
    LibusbConnection(std::shared_ptr<UsbContext> context, libusb_device_handle* handle)
        : context_(std::move(context)), handle_(handle)
    {
    }

    ~LibusbConnection() override
    {
        if (claimed_) libusb_release_interface(handle_, kClaimedInterface);
        libusb_close(handle_);
    }

    LibusbConnection(const LibusbConnection&) = delete;
    LibusbConnection& operator=(const LibusbConnection&) = delete;

    // Claims the interface and reads everything DeviceInfo holds.
    OpenError start(libusb_device* device)
    {
        // Not every platform can detach a kernel driver; where it cannot, the
        // claim below reports the conflict.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        const int claim = libusb_claim_interface(handle_, kClaimedInterface);
        // NOT_FOUND from a claim is the kernel's ENOENT: the card is there
        // but has no such interface now (unconfigured, say): a failed open,
        // not "no such card".
        if (claim == LIBUSB_ERROR_NOT_FOUND) return OpenError::Failed;
        if (claim != LIBUSB_SUCCESS) return openErrorFrom(claim);
        claimed_ = true;
        info_.interfaceNumber = kClaimedInterface;

        if (!readDescriptor(kDescriptorTypeDevice, 0, 0, kDeviceDescriptorSize, info_.deviceDescriptor) ||
            info_.deviceDescriptor.size() != kDeviceDescriptorSize)
            return OpenError::Failed;

        const uint8_t configCount = info_.deviceDescriptor[kDeviceOffsetNumConfigs];
        for (uint8_t index = 0; index < configCount; ++index) {
            std::vector<uint8_t> header;
            if (!readDescriptor(kDescriptorTypeConfig, index, 0, kConfigHeaderSize, header) ||
                header.size() != kConfigHeaderSize)
                return OpenError::Failed;
            const uint16_t total = static_cast<uint16_t>(header[kConfigOffsetTotalLength] |
                                                         (header[kConfigOffsetTotalLength + 1] << 8));
            std::vector<uint8_t> blob;
            if (total < kConfigHeaderSize || !readDescriptor(kDescriptorTypeConfig, index, 0, total, blob) ||
                blob.size() != total)
                return OpenError::Failed;
            info_.configDescriptors.push_back(std::move(blob));
        }

        int active = 0;
        if (libusb_get_configuration(handle_, &active) == LIBUSB_SUCCESS) {
            for (size_t i = 0; i < info_.configDescriptors.size(); ++i)
                if (info_.configDescriptors[i][kConfigOffsetConfigurationValue] == active)
                    info_.activeConfigIndex = static_cast<uint8_t>(i);
        }

        info_.manufacturer = readString(info_.deviceDescriptor[kDeviceOffsetManufacturerIndex]);
        info_.product = readString(info_.deviceDescriptor[kDeviceOffsetProductIndex]);
        info_.serialNumber = readString(info_.deviceDescriptor[kDeviceOffsetSerialIndex]);

        info_.busNumber = libusb_get_bus_number(device);
        info_.deviceAddress = libusb_get_device_address(device);
        char path[32];
        std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", info_.busNumber, info_.deviceAddress);
        info_.devicePath = path;
        info_.deviceName = utf8FromUtf16(info_.product);
        info_.friendlyName = info_.deviceName;

        // The "driver" here is libusb: major.minor.micro in bits 31..24,
        // 23..16 and 15..0.
        const libusb_version* version = libusb_get_version();
        info_.driverVersion = (static_cast<uint32_t>(version->major & 0xFF) << 24) |
                              (static_cast<uint32_t>(version->minor & 0xFF) << 16) | (version->micro & 0xFFFF);
        return OpenError::None;
    }

    const DeviceInfo& info() const override { return info_; }

    TransferStatus control(const SetupPacket& setup, uint8_t* data, uint32_t timeoutMs,
                           uint32_t& transferred) override
    {
        transferred = 0;
        const bool in = (setup.bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
        if (setup.wLength != 0 && data == nullptr) return TransferStatus::Failed;

        // libusb wants setup and data stage in one buffer.
        std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength);
        libusb_fill_control_setup(buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                                  setup.wLength);
        if (!in && setup.wLength != 0) std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, setup.wLength);

        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return TransferStatus::Failed;
        libusb_fill_control_transfer(transfer, handle_, buffer.data(), nullptr, nullptr, libusbTimeout(timeoutMs));
        const TransferStatus status = run(transfer, 0, transferred);
        if (transferred > setup.wLength) transferred = setup.wLength;
        if (in && transferred != 0) std::memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, transferred);
        libusb_free_transfer(transfer);
        return status;
    }

    TransferStatus transfer(uint8_t endpoint, uint8_t attributes, uint8_t* data, uint32_t length,
                            uint32_t timeoutMs, uint32_t& transferred) override
    {
        transferred = 0;
        if (length > static_cast<uint32_t>(INT_MAX) || (length != 0 && data == nullptr))
            return TransferStatus::Failed;
        const uint8_t type = attributes & LIBUSB_TRANSFER_TYPE_MASK;
        if (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
            return TransferStatus::Failed;

        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return TransferStatus::Failed;
        if (type == LIBUSB_TRANSFER_TYPE_BULK)
            libusb_fill_bulk_transfer(transfer, handle_, endpoint, data, static_cast<int>(length), nullptr, nullptr,
                                      libusbTimeout(timeoutMs));
        else
            libusb_fill_interrupt_transfer(transfer, handle_, endpoint, data, static_cast<int>(length), nullptr,
                                           nullptr, libusbTimeout(timeoutMs));
        const TransferStatus status = run(transfer, endpoint, transferred);
        libusb_free_transfer(transfer);
        return status;
    }

    std::unique_ptr<OutTransferQueue> queueOut(uint8_t endpoint, uint32_t timeoutMs) override
    {
        return std::make_unique<BulkQueue<OutTransferQueue, const uint8_t*>>(*this, endpoint, timeoutMs);
    }

    std::unique_ptr<InTransferQueue> queueIn(uint8_t endpoint, uint32_t timeoutMs) override
    {
        return std::make_unique<BulkQueue<InTransferQueue, uint8_t*>>(*this, endpoint, timeoutMs);
    }

    void abort(uint8_t endpoint) override
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // A queue on the endpoint takes nothing more: a transfer submitted
        // behind an aborted one would reach the card after a gap.
        for (QueueCore* q : queues_)
            if (q->endpoint() == endpoint) q->markAborted();
        // Newest first, for the same reason.
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            Pending* p = *it;
            const bool match = isControlEndpoint(endpoint) ? isControlEndpoint(p->endpoint) : p->endpoint == endpoint;
            if (!match) continue;
            p->abortRequested = true;
            // One not yet submitted is cancelled by its owner right after
            // submission (see run()).
            if (p->submitted) libusb_cancel_transfer(p->transfer);
        }
    }

    // libusb_clear_halt's documentation: cancel the transfers pending on the
    // endpoint before clearing its halt. The kernel's xHCI driver does not
    // reset an endpoint that still has transfers queued
    // (xhci_endpoint_reset: "Endpoint has pending TDs"), so the host's data
    // toggle would stay as it was while the card's starts afresh, and the
    // card's next packet would be dropped as a repeat. What is in flight is
    // cancelled and waited for first; its owners take it as cancelled.
    bool resetPipe(uint8_t endpoint) override
    {
        abort(endpoint);
        if (!awaitNoneInFlight(endpoint)) return false;
        return libusb_clear_halt(handle_, endpoint) == LIBUSB_SUCCESS;
    }

    bool setAltSetting(uint8_t alt) override
    {
        return libusb_set_interface_alt_setting(handle_, kClaimedInterface, alt) == LIBUSB_SUCCESS;
    }

    int currentAltSetting() override
    {
        SetupPacket setup;
        setup.bmRequestType = kRequestTypeStandardInterfaceIn;
        setup.bRequest = kRequestGetInterface;
        setup.wIndex = kClaimedInterface;
        setup.wLength = 1;
        uint8_t alt = 0;
        uint32_t moved = 0;
        if (control(setup, &alt, kStandardRequestTimeoutMs, moved) != TransferStatus::Completed || moved != 1)
            return -1;
        return alt;
    }

    // Linux has no request that makes a card drop off the bus and come back
    // on its own: both are a port reset, after which the kernel re-enumerates
    // the card (libusb re-claims our interface).
    bool reset() override { return libusb_reset_device(handle_) == LIBUSB_SUCCESS; }
    bool reconnect() override { return libusb_reset_device(handle_) == LIBUSB_SUCCESS; }

private:
    class QueueCore;

    // A transfer in flight, visible to abort() from other threads.
    struct Pending {
        libusb_transfer* transfer = nullptr;
        uint8_t endpoint = 0;
        bool submitted = false;        // guarded by pendingMutex_
        bool abortRequested = false;   // guarded by pendingMutex_
        int completed = 0;             // set by libusb's callback, read under libusb's event-waiters lock
    };

    static void LIBUSB_CALL onTransferDone(libusb_transfer* transfer)
    {
        *static_cast<int*>(transfer->user_data) = 1;
    }

    // Submits `transfer` and handles events until it is done.
    TransferStatus run(libusb_transfer* transfer, uint8_t endpoint, uint32_t& transferred)
    {
        Pending pending;
        pending.transfer = transfer;
        pending.endpoint = endpoint;
        transfer->user_data = &pending.completed;
        transfer->callback = &onTransferDone;
        const int submit = submitPending(pending);
        if (submit != LIBUSB_SUCCESS) {
            transferred = 0;
            return statusFromSubmitError(submit);
        }
        return awaitPending(pending, transferred);
    }

    // Makes `pending` visible to abort() and submits its transfer, whose
    // user_data points at pending.completed. On failure it is forgotten again.
    int submitPending(Pending& pending)
    {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            pending_.push_back(&pending);
        }
        const int submit = libusb_submit_transfer(pending.transfer);
        std::lock_guard<std::mutex> lock(pendingMutex_);
        return afterSubmit(pending, submit);
    }

    // The same for a transfer of a queue, which goes only while the queue has
    // not been aborted; the lock is held across the submission, so that an
    // abort() finds it either not submitted (and never to be) or submitted
    // (and cancels it, newest first). False when the queue refused it.
    bool submitQueued(Pending& pending, const QueueCore& queue, int& submit)
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (queue.aborted()) return false;
        pending_.push_back(&pending);
        submit = libusb_submit_transfer(pending.transfer);
        afterSubmit(pending, submit);
        return true;
    }

    int afterSubmit(Pending& pending, int submit)  // under pendingMutex_
    {
        if (submit != LIBUSB_SUCCESS) {
            forget(&pending);
            return submit;
        }
        pending.submitted = true;
        // abort() came while we were submitting.
        if (pending.abortRequested) libusb_cancel_transfer(pending.transfer);
        return LIBUSB_SUCCESS;
    }

    // Handles events until the submitted `pending` is done, then forgets it.
    TransferStatus awaitPending(Pending& pending, uint32_t& transferred)
    {
        libusb_context* ctx = context_->get();
        // libusb's callback sets the flag on whichever thread handles events.
        while (!__atomic_load_n(&pending.completed, __ATOMIC_ACQUIRE)) {
            timeval wait{kEventWaitSeconds, 0};
            const int r = libusb_handle_events_timeout_completed(ctx, &wait, &pending.completed);
            // A broken event loop must not leave the caller's buffer in
            // flight: cancel, and go on handling events until libusb lets go.
            if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT)
                libusb_cancel_transfer(pending.transfer);
        }

        bool abortRequested = false;
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            abortRequested = pending.abortRequested;
            forget(&pending);
        }
        const libusb_transfer* transfer = pending.transfer;
        transferred = transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
        return statusFromTransfer(transfer->status, abortRequested);
    }

    // Handles events until no transfer on `endpoint` is still on the bus
    // (submitted and not completed), whichever thread owns it; false when
    // some still are after kSettleWaits waits.
    bool awaitNoneInFlight(uint8_t endpoint)
    {
        for (unsigned wait = 0; wait < kSettleWaits; ++wait) {
            {
                std::lock_guard<std::mutex> lock(pendingMutex_);
                const bool any = std::any_of(pending_.begin(), pending_.end(), [&](const Pending* p) {
                    return p->endpoint == endpoint && p->submitted && !__atomic_load_n(&p->completed, __ATOMIC_ACQUIRE);
                });
                if (!any) return true;
            }
            timeval slice{0, kSettleSliceUs};
            libusb_handle_events_timeout_completed(context_->get(), &slice, nullptr);
        }
        return false;
    }

    // Cancels `pending` unless it has ended already.
    void cancelPending(Pending& pending)
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (pending.submitted && !__atomic_load_n(&pending.completed, __ATOMIC_ACQUIRE))
            libusb_cancel_transfer(pending.transfer);
    }

    // Bulk transfers of one endpoint submitted back to back; the thread that
    // waits for the oldest drives libusb's events, which completes the others
    // as they end too.
    class QueueCore {
    public:
        QueueCore(LibusbConnection& owner, uint8_t endpoint, uint32_t timeoutMs)
            : owner_(owner), endpoint_(endpoint), timeoutMs_(libusbTimeout(timeoutMs))
        {
            std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
            owner_.queues_.push_back(this);
        }

        ~QueueCore()
        {
            // Newest first, as abort() does.
            for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) owner_.cancelPending(it->pending);
            uint32_t moved = 0;
            while (!slots_.empty()) waitOldest(moved);
            std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
            owner_.queues_.erase(std::remove(owner_.queues_.begin(), owner_.queues_.end(), this), owner_.queues_.end());
        }

        uint8_t endpoint() const { return endpoint_; }
        bool aborted() const { return aborted_; }  // under pendingMutex_
        void markAborted() { aborted_ = true; }    // under pendingMutex_

        QueueCore(const QueueCore&) = delete;
        QueueCore& operator=(const QueueCore&) = delete;

        void submit(uint8_t* data, uint32_t length)
        {
            slots_.emplace_back();
            Slot& slot = slots_.back();
            slot.pending.endpoint = endpoint_;
            if (length > static_cast<uint32_t>(INT_MAX) || (length != 0 && data == nullptr)) return;
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            if (!transfer) return;
            libusb_fill_bulk_transfer(transfer, owner_.handle_, endpoint_, data, static_cast<int>(length),
                                      &onTransferDone, &slot.pending.completed, timeoutMs_);
            slot.pending.transfer = transfer;
            int submit = LIBUSB_SUCCESS;
            if (!owner_.submitQueued(slot.pending, *this, submit))
                slot.submitError = TransferStatus::Cancelled;
            else if (submit != LIBUSB_SUCCESS)
                slot.submitError = statusFromSubmitError(submit);
        }

        size_t queued() const { return slots_.size(); }

        TransferStatus waitOldest(uint32_t& transferred)
        {
            transferred = 0;
            if (slots_.empty()) return TransferStatus::Failed;
            Slot& slot = slots_.front();
            TransferStatus status = slot.submitError;
            if (slot.pending.submitted) status = owner_.awaitPending(slot.pending, transferred);
            if (slot.pending.transfer) libusb_free_transfer(slot.pending.transfer);
            slots_.pop_front();
            return status;
        }

        // As abort() of the endpoint, for this queue's transfers alone.
        void cancel()
        {
            std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
            aborted_ = true;
            for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
                Pending& p = it->pending;
                if (!p.submitted || __atomic_load_n(&p.completed, __ATOMIC_ACQUIRE)) continue;
                p.abortRequested = true;
                libusb_cancel_transfer(p.transfer);
            }
        }

    private:
        struct Slot {
            Pending pending;
            // How a transfer that never reached libusb ended.
            TransferStatus submitError = TransferStatus::Failed;
        };

        LibusbConnection& owner_;
        uint8_t endpoint_;
        unsigned int timeoutMs_;
        bool aborted_ = false;  // guarded by the owner's pendingMutex_
        // A deque keeps each slot in place while others come and go: libusb
        // and abort() hold pointers into it.
        std::deque<Slot> slots_;
    };

    // The kit's face of a queue in one direction; `Data` is what submit()
    // takes (OUT transfers only read their buffer).
    template <class Interface, class Data>
    class BulkQueue final : public Interface {
    public:
        BulkQueue(LibusbConnection& owner, uint8_t endpoint, uint32_t timeoutMs) : core_(owner, endpoint, timeoutMs) {}

        void submit(Data data, uint32_t length) override { core_.submit(const_cast<uint8_t*>(data), length); }
        size_t queued() const override { return core_.queued(); }
        TransferStatus waitOldest(uint32_t& transferred) override { return core_.waitOldest(transferred); }
        void cancel() override { core_.cancel(); }

    private:
        QueueCore core_;
    };

    void forget(Pending* p) { pending_.erase(std::remove(pending_.begin(), pending_.end(), p), pending_.end()); }

    bool readDescriptor(uint8_t type, uint8_t index, uint16_t langId, uint16_t length, std::vector<uint8_t>& out)
    {
        SetupPacket setup;
        setup.bmRequestType = kRequestTypeStandardDeviceIn;
        setup.bRequest = kRequestGetDescriptor;
        setup.wValue = static_cast<uint16_t>((type << 8) | index);
        setup.wIndex = langId;
        setup.wLength = length;
        out.assign(length, 0);
        uint32_t moved = 0;
        if (control(setup, out.data(), kStandardRequestTimeoutMs, moved) != TransferStatus::Completed) return false;
        out.resize(moved);
        return true;
    }

    // A card without the string (index 0) or one that refuses it gets an
    // empty text: strings are informative, never a reason to fail the open.
    std::u16string readString(uint8_t index)
    {
        if (index == 0) return {};
        std::vector<uint8_t> raw;
        if (!readDescriptor(kDescriptorTypeString, index, kLangIdEnglishUs, kStringDescriptorMaxSize, raw)) return {};
        return textOfStringDescriptor(raw.data(), raw.size());
    }

    std::shared_ptr<UsbContext> context_;
    libusb_device_handle* handle_;
    bool claimed_ = false;
    DeviceInfo info_;
    std::mutex pendingMutex_;
    std::vector<Pending*> pending_;
    std::vector<QueueCore*> queues_;  // guarded by pendingMutex_
};

class LibusbBackend final : public Backend {
public:
    LibusbBackend() : context_(std::make_shared<UsbContext>()) {}

    const char* name() const override { return "libusb"; }

    unsigned deviceCount(const GUID& interfaceGuid) override
    {
        DeviceList list(context_->get());
        return static_cast<unsigned>(list.matching(usbIdsFor(interfaceGuid)).size());
    }

    std::unique_ptr<DeviceConnection> open(const GUID& interfaceGuid, unsigned index, OpenError& error) override
    {
        error = OpenError::NotFound;
        DeviceList list(context_->get());
        const std::vector<libusb_device*> cards = list.matching(usbIdsFor(interfaceGuid));
        if (index >= cards.size()) return nullptr;

        libusb_device_handle* handle = nullptr;
        const int r = libusb_open(cards[index], &handle);
        if (r != LIBUSB_SUCCESS) {
            error = openErrorFrom(r);
            return nullptr;
        }
        auto connection = std::make_unique<LibusbConnection>(context_, handle);
        error = connection->start(cards[index]);
        if (error != OpenError::None) return nullptr;
        return connection;
    }

    // IDs, bus and address come from libusb's cached descriptors; only the
    // strings need the card, which is opened without claiming its interface
    // (standard GET_DESCRIPTOR requests to the device are served to any
    // holder of the device file, beside a program that has it claimed).
    std::vector<DeviceSummary> list(const GUID& interfaceGuid) override
    {
        DeviceList list(context_->get());
        std::vector<DeviceSummary> out;
        for (libusb_device* device : list.matching(usbIdsFor(interfaceGuid))) {
            DeviceSummary s;
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(device, &d) == LIBUSB_SUCCESS) {
                s.vendorId = d.idVendor;
                s.productId = d.idProduct;
            }
            s.busNumber = libusb_get_bus_number(device);
            s.deviceAddress = libusb_get_device_address(device);
            char path[32];
            std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", s.busNumber, s.deviceAddress);
            s.devicePath = path;
            libusb_device_handle* handle = nullptr;
            if (libusb_open(device, &handle) == LIBUSB_SUCCESS) {
                s.manufacturer = stringDescriptor(handle, d.iManufacturer);
                s.product = stringDescriptor(handle, d.iProduct);
                s.serialNumber = stringDescriptor(handle, d.iSerialNumber);
                libusb_close(handle);
            }
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    static std::u16string stringDescriptor(libusb_device_handle* handle, uint8_t index)
    {
        if (index == 0) return {};
        unsigned char raw[kStringDescriptorMaxSize];
        const int n = libusb_get_string_descriptor(handle, index, kLangIdEnglishUs, raw, sizeof raw);
        return n > 0 ? textOfStringDescriptor(raw, static_cast<size_t>(n)) : std::u16string();
    }

    // libusb's device list for the time of one call.
    class DeviceList {
    public:
        explicit DeviceList(libusb_context* ctx)
        {
            if (!ctx) return;
            const ssize_t n = libusb_get_device_list(ctx, &list_);
            count_ = n > 0 ? static_cast<size_t>(n) : 0;
        }
        ~DeviceList()
        {
            if (list_) libusb_free_device_list(list_, 1);
        }
        DeviceList(const DeviceList&) = delete;
        DeviceList& operator=(const DeviceList&) = delete;

        // The devices whose IDs are in `ids`, in bus, port path, address order.
        std::vector<libusb_device*> matching(const std::vector<UsbId>& ids) const
        {
            struct Found {
                libusb_device* device;
                std::vector<uint8_t> key;
            };
            std::vector<Found> found;
            for (size_t i = 0; i < count_; ++i) {
                libusb_device_descriptor d{};
                if (libusb_get_device_descriptor(list_[i], &d) != LIBUSB_SUCCESS) continue;
                const bool wanted = std::any_of(ids.begin(), ids.end(), [&](const UsbId& id) {
                    return id.vendor == d.idVendor && id.product == d.idProduct;
                });
                if (!wanted) continue;
                uint8_t ports[8] = {};
                const int depth = libusb_get_port_numbers(list_[i], ports, sizeof ports);
                std::vector<uint8_t> key{libusb_get_bus_number(list_[i])};
                key.insert(key.end(), ports, ports + (depth > 0 ? depth : 0));
                key.push_back(0);  // a parent's path sorts before its children's
                key.push_back(libusb_get_device_address(list_[i]));
                found.push_back({list_[i], std::move(key)});
            }
            std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
            std::vector<libusb_device*> out;
            for (const Found& f : found) out.push_back(f.device);
            return out;
        }

    private:
        libusb_device** list_ = nullptr;
        size_t count_ = 0;
    };

    std::shared_ptr<UsbContext> context_;
};

}  // namespace

std::unique_ptr<Backend> makeLibusbBackend()
{
    return std::make_unique<LibusbBackend>();
}

}  // namespace quor::kit
