// The cards that the libusb backend opened (Linux usbfs): the claim and the
// transfers (what DeviceInfo holds is read in libusb_device_info.cpp).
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
// others, those of the other queues included. A queue's time-outs are its
// own, on the platform clock: libusb's would unlink the oldest transfer
// alone, and the kernel would then carry the next one queued behind it to
// the card after the gap; the queue cancels them all instead, newest first
// (libusb's own time-out stays, later, as a backstop).
#include "kit/libusb/libusb_connection.h"

#include "kit/libusb/libusb_device_info.h"
#include "kit/standard_descriptors.h"
#include "platform/clock.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace quor::kit {

namespace {

// ---------------------------------------------------------------------------
// The standard request that reads the interface's setting.

constexpr uint8_t kRequestGetInterface = 0x0A;
constexpr uint8_t kRequestTypeStandardInterfaceIn = 0x81;

using namespace usb;

constexpr uint8_t kClaimedInterface = kLibusbCardInterface;

// How long one call into libusb's event handling may wait before the loop
// looks at the completion flag again (the flag normally ends the wait first).
constexpr int kEventWaitSeconds = 1;
// A cancelled transfer comes back within a few event passes; the wait for it
// before a halt is cleared is bounded (about 2 s).
constexpr unsigned kSettleWaits = 200;
constexpr long kSettleSliceUs = 10000;
// How much later than the kit's time-out libusb's own ends a queued
// transfer (see QueueCore).
constexpr unsigned int kQueueBackstopMs = 1000;
// How long an access refusal at open is asked again, and how often.
constexpr uint32_t kAccessGraceMs = 300;
constexpr uint32_t kAccessRetryMs = 50;
// What submitPending() and submitQueued() give for a transfer they did not
// let go (a reset, a new setting or its endpoint's halt clearing in
// progress, or a handle a reset left dead); the transfer's endedAs tells
// how it ended.
constexpr int kSubmitRefused = 1;


// ---------------------------------------------------------------------------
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
        return readCardInfo(*this, handle_, device, info_) ? OpenError::None : OpenError::Failed;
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
    // cancelled and waited for first; its owners take it as cancelled. A
    // transfer another thread submits on the endpoint meanwhile (the
    // listener's next read) would be queued when the halt is cleared: it is
    // refused, as cancelled, until the halt is cleared.
    bool resetPipe(uint8_t endpoint) override
    {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            ++heldPipes_[pipeIndex(endpoint)];
        }
        abort(endpoint);
        const bool cleared = awaitNoneInFlight(endpoint) && libusb_clear_halt(handle_, endpoint) == LIBUSB_SUCCESS;
        std::lock_guard<std::mutex> lock(pendingMutex_);
        --heldPipes_[pipeIndex(endpoint)];
        return cleared;
    }

    // The kernel kills this handle's URBs on the interface's endpoints
    // before it selects a setting (proc_setintf in drivers/usb/core/devio.c),
    // and libusb takes a URB killed so for one that completed, empty: a
    // pending read would return nothing as if the card had sent nothing.
    // What is in flight is ended as abort() ends it, and waited for, first.
    bool setAltSetting(uint8_t alt) override
    {
        if (!quiesce(TransferStatus::Cancelled)) return false;
        const int r = libusb_set_interface_alt_setting(handle_, kClaimedInterface, alt);
        resume(r == LIBUSB_ERROR_NO_DEVICE);
        return r == LIBUSB_SUCCESS;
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
    bool reset() override { return resetPort(); }
    bool reconnect() override { return resetPort(); }

private:
    class QueueCore;

    // A port reset takes the interface from under what is in flight: libusb
    // releases it first and the kernel then ends the URBs of its endpoints
    // as for a card that left (-ESHUTDOWN, usb_disable_interface), while
    // their owners, seeing them fail, would send new ones into the reset.
    // So, as a close does, every transfer is ended first (as for a card
    // gone), waited for, and none let in until the reset is over.
    // NOT_FOUND from the reset: the card came back as another device, or
    // our interface could not be claimed again (libusb's documentation: the
    // handle is no longer valid): the card is gone for this connection.
    bool resetPort()
    {
        if (!quiesce(TransferStatus::NoDevice)) return false;
        const int r = libusb_reset_device(handle_);
        resume(r == LIBUSB_ERROR_NOT_FOUND || r == LIBUSB_ERROR_NO_DEVICE);
        return r == LIBUSB_SUCCESS;
    }

    // Ends every transfer in flight with `endedAs` (Cancelled or NoDevice),
    // newest first, marks every queue aborted, refuses new submissions
    // (ending them so too) until resume(), and waits until nothing is left
    // on the bus. False, having changed nothing, when the card is gone.
    bool quiesce(TransferStatus endedAs)
    {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            if (gone_) return false;
            held_ = true;
            heldAs_ = endedAs;
            for (QueueCore* q : queues_) q->markAborted();
            for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
                Pending* p = *it;
                p->abortRequested = true;
                p->endedAs = endedAs;
                if (p->submitted) libusb_cancel_transfer(p->transfer);
            }
        }
        // What has still not come back after the wait is ended by the kernel.
        awaitNothingInFlight();
        return true;
    }

    // Lets submissions in again after quiesce(), unless the request made
    // meanwhile found the card gone.
    void resume(bool gone)
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        held_ = false;
        gone_ = gone_ || gone;
    }

    // A transfer in flight, visible to abort() from other threads.
    struct Pending {
        libusb_transfer* transfer = nullptr;
        uint8_t endpoint = 0;
        bool submitted = false;        // guarded by pendingMutex_
        bool abortRequested = false;   // guarded by pendingMutex_
        // How a transfer that abortRequested ends: Cancelled, or NoDevice
        // when a reset ended it. Guarded by pendingMutex_.
        TransferStatus endedAs = TransferStatus::Cancelled;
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
            return submit == kSubmitRefused ? pending.endedAs : statusFromSubmitError(submit);
        }
        return awaitPending(pending, transferred);
    }

    // Makes `pending` visible to abort() and submits its transfer, whose
    // user_data points at pending.completed. On failure it is forgotten again.
    int submitPending(Pending& pending)
    {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            if (refuseLocked(pending)) return kSubmitRefused;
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
        if (refuseLocked(pending)) {
            submit = kSubmitRefused;
            return true;
        }
        pending_.push_back(&pending);
        submit = libusb_submit_transfer(pending.transfer);
        afterSubmit(pending, submit);
        return true;
    }

    // Whether `pending` must not go now; then its endedAs says how it ended.
    bool refuseLocked(Pending& pending)  // under pendingMutex_
    {
        if (gone_ || held_) {
            pending.endedAs = gone_ ? TransferStatus::NoDevice : heldAs_;
            return true;
        }
        if (heldPipes_[pipeIndex(pending.endpoint)] == 0) return false;
        pending.endedAs = TransferStatus::Cancelled;
        return true;
    }

    static unsigned pipeIndex(uint8_t endpoint) { return (endpoint & 0x0Fu) | ((endpoint & 0x80u) >> 3); }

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
        TransferStatus endedAs = TransferStatus::Cancelled;
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            abortRequested = pending.abortRequested;
            endedAs = pending.endedAs;
            forget(&pending);
        }
        const libusb_transfer* transfer = pending.transfer;
        transferred = transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
        const TransferStatus status = statusFromTransfer(transfer->status, abortRequested);
        return status == TransferStatus::Cancelled ? endedAs : status;
    }

    // Handles events until the submitted `pending` is done (true) or the
    // platform clock reaches `deadlineMs` (false).
    bool awaitUntil(Pending& pending, uint32_t deadlineMs)
    {
        libusb_context* ctx = context_->get();
        while (!__atomic_load_n(&pending.completed, __ATOMIC_ACQUIRE)) {
            // Tick differences, not values, compare across the counter's wrap.
            const int32_t left = static_cast<int32_t>(deadlineMs - platform::tickMs());
            if (left <= 0) {
                // What ended while this thread was not looking (descheduled,
                // or busy with the transfers before) is not a time-out.
                timeval none{0, 0};
                libusb_handle_events_timeout_completed(ctx, &none, &pending.completed);
                return __atomic_load_n(&pending.completed, __ATOMIC_ACQUIRE) != 0;
            }
            const int32_t sliceMs = std::min<int32_t>(left, kEventWaitSeconds * 1000);
            timeval wait{sliceMs / 1000, (sliceMs % 1000) * 1000};
            libusb_handle_events_timeout_completed(ctx, &wait, &pending.completed);
        }
        return true;
    }

    // Handles events until no transfer on `endpoint` is still on the bus
    // (or on its way into libusb: it is either submitted, and then
    // cancelled at once, or forgotten), whichever thread owns it; false
    // when some still are after kSettleWaits waits.
    bool awaitNoneInFlight(uint8_t endpoint)
    {
        for (unsigned wait = 0; wait < kSettleWaits; ++wait) {
            {
                std::lock_guard<std::mutex> lock(pendingMutex_);
                const bool any = std::any_of(pending_.begin(), pending_.end(), [&](const Pending* p) {
                    return p->endpoint == endpoint && !__atomic_load_n(&p->completed, __ATOMIC_ACQUIRE);
                });
                if (!any) return true;
            }
            timeval slice{0, kSettleSliceUs};
            libusb_handle_events_timeout_completed(context_->get(), &slice, nullptr);
        }
        return false;
    }

    // The same for every endpoint, control included.
    void awaitNothingInFlight()
    {
        for (unsigned wait = 0; wait < kSettleWaits; ++wait) {
            {
                std::lock_guard<std::mutex> lock(pendingMutex_);
                // One on its way into libusb counts too: it is either
                // submitted (and cancelled at once) or forgotten.
                const bool any = std::any_of(pending_.begin(), pending_.end(), [](const Pending* p) {
                    return !__atomic_load_n(&p->completed, __ATOMIC_ACQUIRE);
                });
                if (!any) return;
            }
            timeval slice{0, kSettleSliceUs};
            libusb_handle_events_timeout_completed(context_->get(), &slice, nullptr);
        }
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
            : owner_(owner), endpoint_(endpoint), limitMs_(timeoutMs == 0 ? 1 : timeoutMs),
              libusbLimitMs_(backstop(timeoutMs))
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
                                      &onTransferDone, &slot.pending.completed, libusbLimitMs_);
            slot.deadlineMs = platform::tickMs() + limitMs_;
            slot.pending.transfer = transfer;
            int submit = LIBUSB_SUCCESS;
            if (!owner_.submitQueued(slot.pending, *this, submit))
                slot.submitError = TransferStatus::Cancelled;
            else if (submit == kSubmitRefused)
                slot.submitError = slot.pending.endedAs;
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
            if (slot.pending.submitted) {
                bool timedOut = false;
                if (limitMs_ != kInfiniteTimeout && !owner_.awaitUntil(slot.pending, slot.deadlineMs)) {
                    // It and everything behind it, newest first.
                    timedOut = true;
                    cancel();
                }
                status = owner_.awaitPending(slot.pending, transferred);
                if (timedOut && status == TransferStatus::Cancelled) status = TransferStatus::TimedOut;
            }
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
            uint32_t deadlineMs = 0;  // platform clock
        };

        // libusb's own time-out only backs ours up, on a clock that does
        // not advance while events are handled (a virtual one).
        static unsigned int backstop(uint32_t timeoutMs)
        {
            if (timeoutMs == kInfiniteTimeout) return 0;
            return timeoutMs > UINT_MAX - kQueueBackstopMs ? UINT_MAX : timeoutMs + kQueueBackstopMs;
        }

        LibusbConnection& owner_;
        uint8_t endpoint_;
        uint32_t limitMs_;
        unsigned int libusbLimitMs_;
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

    std::shared_ptr<UsbContext> context_;
    libusb_device_handle* handle_;
    bool claimed_ = false;
    DeviceInfo info_;
    std::mutex pendingMutex_;
    std::vector<Pending*> pending_;
    std::vector<QueueCore*> queues_;  // guarded by pendingMutex_
    bool held_ = false;  // a reset or a new setting in progress; guarded by pendingMutex_
    TransferStatus heldAs_ = TransferStatus::Cancelled;  // how what comes meanwhile ends; guarded so too
    bool gone_ = false;  // a reset left the handle dead; guarded by pendingMutex_
    // Endpoints whose halt is being cleared (resetPipe), by pipeIndex; guarded so too.
    std::array<unsigned, 32> heldPipes_{};
};

}  // namespace

std::unique_ptr<DeviceConnection> openLibusbConnection(std::shared_ptr<UsbContext> context, libusb_device* device,
                                                       OpenError& error)
{
    libusb_device_handle* handle = nullptr;
    int r = libusb_open(device, &handle);
    // Right after a card comes back on the bus (a firmware restart
    // re-enumerates it), udev may not yet have given its new node the
    // access our rule grants: a refusal is asked again for a short while
    // before it counts.
    for (uint32_t waitedMs = 0; r == LIBUSB_ERROR_ACCESS && waitedMs < kAccessGraceMs; waitedMs += kAccessRetryMs) {
        platform::sleepMs(kAccessRetryMs);
        r = libusb_open(device, &handle);
    }
    if (r != LIBUSB_SUCCESS) {
        error = openErrorFrom(r);
        return nullptr;
    }
    auto connection = std::make_unique<LibusbConnection>(std::move(context), handle);
    error = connection->start(device);
    if (error != OpenError::None) return nullptr;
    return connection;
}

}  // namespace quor::kit
