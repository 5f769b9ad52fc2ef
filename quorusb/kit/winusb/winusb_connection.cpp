// One open card on WinUSB: its descriptors and pipe policies, read and set
// at open, and every transfer.
//
// Transfers: every transfer is overlapped, with an event of its own; the
// calling thread waits on the event for the transfer's time-out, and a
// transfer still pending then is cancelled and waited for
// (WinUsb_GetOverlappedResult with bWait) until WinUSB lets go of its buffer,
// and reported timed out. A bulk or interrupt transfer is cancelled with
// WinUsb_AbortPipe; a control transfer with CancelIoEx on its own OVERLAPPED,
// as libusb's WinUSB backend does, since WinUsb_AbortPipe does not reach the
// default pipe. The pipes' own time-out policies are off (the control pipe's
// included), so that the backend's wait is the only clock, and abort() or a
// close from another thread ends a control transfer at once instead of after
// its time-out. A queue of bulk transfers (queueOut, queueIn) keeps several
// writes or reads in flight on the pipe, waited for oldest first.
//
// Every Windows error of a transfer is translated here, once, into the kit's
// outcomes.
#include "kit/winusb/winusb_connection.h"

#include "kit/standard_descriptors.h"
#include "kit/utf16.h"
#include "kit/winusb/winusb_device_file.h"
#include "library_log.h"
#include "platform/clock.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quor::kit {

namespace {

TransferStatus statusFromError(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS: return TransferStatus::Completed;
    case ERROR_SEM_TIMEOUT: return TransferStatus::TimedOut;
    case ERROR_GEN_FAILURE: return TransferStatus::Stalled;
    case ERROR_OPERATION_ABORTED: return TransferStatus::Cancelled;
    // The card sent more than asked (ALLOW_PARTIAL_READS off: "the read
    // request fails", with a code the documentation does not name): the
    // codes Windows gives a buffer too small for what came.
    case ERROR_MORE_DATA:
    case ERROR_INSUFFICIENT_BUFFER:
    case ERROR_BUFFER_OVERFLOW: return TransferStatus::Overflow;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_FILE_NOT_FOUND:
    case kErrorNoSuchDevice: return TransferStatus::NoDevice;
    default: return TransferStatus::Failed;
    }
}

// kInfiniteTimeout waits without limit; a request for 0 ms is not "no limit"
// for the kit, so it gets the smallest limit there is.
DWORD waitLimit(uint32_t timeoutMs)
{
    if (timeoutMs == kInfiniteTimeout) return INFINITE;
    return timeoutMs == 0 ? 1 : timeoutMs;
}

using namespace usb;

constexpr uint8_t kControlPipe = 0x00;

bool isControlEndpoint(uint8_t endpoint) { return (endpoint & 0x7F) == 0; }

// An OVERLAPPED with its own manual-reset event.
struct Overlapped {
    Overlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped()
    {
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    OVERLAPPED ov{};
};

class WinUsbConnection final : public DeviceConnection {
public:
    explicit WinUsbConnection(const WinUsbApi& api) : api_(api), handles_(api) {}

    ~WinUsbConnection() override = default;

    WinUsbConnection(const WinUsbConnection&) = delete;
    WinUsbConnection& operator=(const WinUsbConnection&) = delete;

    // Opens the card's file and WinUSB interface and reads everything
    // DeviceInfo holds.
    OpenError start(const std::wstring& path)
    {
        const OpenError opened = handles_.open(path);
        if (opened != OpenError::None) return opened;
        usb_ = handles_.usb();

        if (!handles_.descriptor(kDescriptorTypeDevice, 0, 0, kDeviceDescriptorSize, info_.deviceDescriptor) ||
            info_.deviceDescriptor.size() != kDeviceDescriptorSize)
            return OpenError::Failed;
        const uint8_t configCount = info_.deviceDescriptor[kDeviceOffsetNumConfigs];
        for (uint8_t index = 0; index < configCount; ++index) {
            std::vector<uint8_t> header;
            if (!handles_.descriptor(kDescriptorTypeConfig, index, 0, kConfigHeaderSize, header) ||
                header.size() != kConfigHeaderSize)
                return OpenError::Failed;
            const uint16_t total = le16(&header[kConfigOffsetTotalLength]);
            std::vector<uint8_t> blob;
            if (total < kConfigHeaderSize || !handles_.descriptor(kDescriptorTypeConfig, index, 0, total, blob) ||
                blob.size() != total)
                return OpenError::Failed;
            info_.configDescriptors.push_back(std::move(blob));
        }
        // WinUSB selects the first configuration.
        info_.activeConfigIndex = 0;

        USB_INTERFACE_DESCRIPTOR setting{};
        if (!api_.WinUsb_QueryInterfaceSettings(usb_, 0, &setting)) return OpenError::Failed;
        info_.interfaceNumber = setting.bInterfaceNumber;
        // A card that cannot tell its setting is in the one WinUSB selects
        // when it starts: setting 0.
        UCHAR alt = 0;
        if (!api_.WinUsb_GetCurrentAlternateSetting(usb_, &alt)) alt = 0;
        // The default pipe's own time-out (5 s unless set) would end a control
        // transfer before its caller's time-out does; the backend's wait is
        // the clock.
        ULONG noLimit = 0;
        setPolicy(kControlPipe, PIPE_TRANSFER_TIMEOUT, sizeof noLimit, &noLimit, "PIPE_TRANSFER_TIMEOUT");
        if (!preparePipes(alt)) return OpenError::Failed;

        info_.manufacturer = handles_.string(info_.deviceDescriptor[kDeviceOffsetManufacturerIndex]);
        info_.product = handles_.string(info_.deviceDescriptor[kDeviceOffsetProductIndex]);
        info_.serialNumber = handles_.string(info_.deviceDescriptor[kDeviceOffsetSerialIndex]);
        // Windows tells neither bus nor address through WinUSB; the path
        // names the card.
        info_.devicePath = utf8FromWide(path.c_str());
        info_.deviceName = utf8FromUtf16(info_.product);
        info_.friendlyName = info_.deviceName;
        return OpenError::None;
    }

    const DeviceInfo& info() const override { return info_; }

    TransferStatus control(const SetupPacket& setup, uint8_t* data, uint32_t timeoutMs,
                           uint32_t& transferred) override
    {
        transferred = 0;
        if (setup.wLength != 0 && data == nullptr) return TransferStatus::Failed;
        WINUSB_SETUP_PACKET packet{};
        packet.RequestType = setup.bmRequestType;
        packet.Request = setup.bRequest;
        packet.Value = setup.wValue;
        packet.Index = setup.wIndex;
        packet.Length = setup.wLength;
        return overlapped(
            static_cast<uint8_t>(setup.bmRequestType & 0x80), timeoutMs, transferred,
            [&](OVERLAPPED& ov) { return api_.WinUsb_ControlTransfer(usb_, packet, data, setup.wLength, nullptr, &ov); });
    }

    TransferStatus transfer(uint8_t endpoint, uint8_t attributes, uint8_t* data, uint32_t length,
                            uint32_t timeoutMs, uint32_t& transferred) override
    {
        transferred = 0;
        if (length != 0 && data == nullptr) return TransferStatus::Failed;
        const uint8_t type = attributes & 0x03;
        if (type != USB_ATTR_BULK && type != USB_ATTR_INTERRUPT) return TransferStatus::Failed;

        return overlapped(endpoint, timeoutMs, transferred,
                          [&](OVERLAPPED& ov) { return startPipe(endpoint, data, length, ov); });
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
        std::unique_lock<std::mutex> lock(pendingMutex_);
        if (isControlEndpoint(endpoint)) {
            // The default pipe is one pipe, whatever the direction: every
            // control transfer on it ends, each by its own OVERLAPPED.
            for (Pending* p : pending_)
                if (isControlEndpoint(p->endpoint)) {
                    p->abortRequested = true;
                    if (p->ov) cancelControl(*p->ov);
                }
            return;
        }
        // A queue on the endpoint takes nothing more: a transfer
        // submitted behind an aborted one would reach the card after a gap.
        for (PipeQueue* q : queues_)
            if (q->endpoint() == endpoint) q->markAborted();
        for (Pending* p : pending_)
            if (p->endpoint == endpoint) p->abortRequested = true;
        lock.unlock();
        // Ends every transfer pending on the pipe, the queue's included.
        api_.WinUsb_AbortPipe(usb_, endpoint);
    }

    // Microsoft's recovery from a pipe error ("How to recover from USB pipe
    // errors") cancels the pipe's pending transfers before the reset: what
    // WinUSB does with a reset under a pending read is not documented. The
    // transfers end as after abort(), and are waited for.
    bool resetPipe(uint8_t endpoint) override
    {
        if (!isControlEndpoint(endpoint)) {
            abort(endpoint);
            std::lock_guard<std::mutex> lock(pendingMutex_);
            for (Pending* p : pending_)
                if (p->endpoint == endpoint && p->ov && p->abortRequested)
                    api_.WaitForSingleObject(p->ov->hEvent, INFINITE);
        }
        return api_.WinUsb_ResetPipe(usb_, endpoint) != FALSE;
    }

    bool setAltSetting(uint8_t alt) override
    {
        if (!api_.WinUsb_SetCurrentAlternateSetting(usb_, alt)) return false;
        return preparePipes(alt);
    }

    int currentAltSetting() override
    {
        UCHAR alt = 0;
        return api_.WinUsb_GetCurrentAlternateSetting(usb_, &alt) ? alt : -1;
    }

    // WinUSB offers neither a port reset nor a forced re-enumeration to a
    // program (both need the hub's driver); the kit reports them refused.
    bool reset() override { return false; }
    bool reconnect() override { return false; }

private:
    class PipeQueue;

    // A transfer in flight, visible to abort() from other threads.
    struct Pending {
        uint8_t endpoint = 0;
        OVERLAPPED* ov = nullptr;     // set while the transfer is WinUSB's
        bool abortRequested = false;  // guarded by pendingMutex_
    };

    BOOL startPipe(uint8_t endpoint, uint8_t* data, uint32_t length, OVERLAPPED& ov)
    {
        if (endpoint & 0x80) return api_.WinUsb_ReadPipe(usb_, endpoint, data, length, nullptr, &ov);
        return api_.WinUsb_WritePipe(usb_, endpoint, data, length, nullptr, &ov);
    }

    // Ends one control transfer. A transfer that has ended already is
    // not found (ERROR_NOT_FOUND): nothing to do.
    void cancelControl(OVERLAPPED& ov) { api_.CancelIoEx(handles_.file(), &ov); }

    // Ends whatever is pending on `endpoint`: a control transfer by its
    // OVERLAPPED, a pipe's transfers all at once.
    void cancel(uint8_t endpoint, OVERLAPPED& ov)
    {
        if (isControlEndpoint(endpoint)) cancelControl(ov);
        else api_.WinUsb_AbortPipe(usb_, endpoint);
    }

    // One overlapped transfer from its start (`start` hands it to WinUSB)
    // to its end: waited for until its time-out, cancelled then or when
    // abort() asks, and always reaped before its OVERLAPPED and buffer go.
    template <class Start>
    TransferStatus overlapped(uint8_t endpoint, uint32_t timeoutMs, uint32_t& transferred, Start start)
    {
        transferred = 0;
        Overlapped o;
        if (!o.ov.hEvent) return TransferStatus::Failed;
        Pending pending{endpoint};
        std::unique_lock<std::mutex> lock(pendingMutex_);
        pending_.push_back(&pending);
        lock.unlock();
        const BOOL started = start(o.ov);
        const DWORD startError = started ? ERROR_SUCCESS : GetLastError();
        lock.lock();
        const bool inFlight = started || startError == ERROR_IO_PENDING;
        if (inFlight) pending.ov = &o.ov;
        const bool abortedWhileStarting = pending.abortRequested;
        lock.unlock();
        // An abort() that came while we were starting found nothing to cancel.
        if (inFlight && abortedWhileStarting) cancel(endpoint, o.ov);
        TransferStatus status;
        if (!inFlight) {
            status = statusFromError(startError);
        } else {
            const DWORD waited = api_.WaitForSingleObject(o.ov.hEvent, waitLimit(timeoutMs));
            const bool timedOut = waited != WAIT_OBJECT_0;
            if (timedOut) cancel(endpoint, o.ov);
            status = reap(o.ov, timedOut, transferred);
        }
        lock.lock();
        if (status == TransferStatus::Cancelled && !pending.abortRequested) status = TransferStatus::Failed;
        forget(&pending);
        return status;
    }

    // Waits until WinUSB has let go of the transfer and tells how it ended;
    // `timedOut` when the backend aborted it at its time-out.
    TransferStatus reap(OVERLAPPED& ov, bool timedOut, uint32_t& transferred)
    {
        DWORD moved = 0;
        const BOOL ok = api_.WinUsb_GetOverlappedResult(usb_, &ov, &moved, TRUE);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        transferred = moved;
        if (timedOut && error == ERROR_OPERATION_ABORTED) return TransferStatus::TimedOut;
        return statusFromError(error);
    }

    // Sets one pipe policy. One that cannot be set is logged, not a reason
    // to refuse the card: the pipe still works, only less strictly.
    void setPolicy(uint8_t pipe, ULONG policy, ULONG size, void* value, const char* name)
    {
        if (api_.WinUsb_SetPipePolicy(usb_, pipe, policy, size, value)) return;
        libraryLogLine("WinUSB: pipe 0x%02X: pipe policy %s could not be set (error %lu)", pipe, name,
                       static_cast<unsigned long>(GetLastError()));
    }

    // Pipe policies for the setting's pipes: a short packet ends an IN read
    // and is reported as such, more than asked fails the read, nothing is
    // added after an OUT transfer of whole packets, a stall stays until
    // resetPipe(), and no time-out of the driver's own. False when the
    // setting's pipes cannot be asked.
    bool preparePipes(uint8_t alt)
    {
        USB_INTERFACE_DESCRIPTOR setting{};
        if (!api_.WinUsb_QueryInterfaceSettings(usb_, alt, &setting)) return false;
        for (UCHAR i = 0; i < setting.bNumEndpoints; ++i) {
            WINUSB_PIPE_INFORMATION pipe{};
            if (!api_.WinUsb_QueryPipe(usb_, alt, i, &pipe)) return false;
            UCHAR off = FALSE;
            ULONG noLimit = 0;
            const uint8_t id = pipe.PipeId;
            if (id & 0x80) {
                setPolicy(id, IGNORE_SHORT_PACKETS, sizeof off, &off, "IGNORE_SHORT_PACKETS");
                setPolicy(id, AUTO_CLEAR_STALL, sizeof off, &off, "AUTO_CLEAR_STALL");
                // More than asked is a failure, as on every other backend,
                // not bytes carried over into the next read's answer.
                setPolicy(id, ALLOW_PARTIAL_READS, sizeof off, &off, "ALLOW_PARTIAL_READS");
            } else {
                setPolicy(id, SHORT_PACKET_TERMINATE, sizeof off, &off, "SHORT_PACKET_TERMINATE");
            }
            setPolicy(id, PIPE_TRANSFER_TIMEOUT, sizeof noLimit, &noLimit, "PIPE_TRANSFER_TIMEOUT");
        }
        return true;
    }

    // Bulk transfers of one pipe handed to WinUSB back to back, each with its
    // own OVERLAPPED and event, and waited for and reaped oldest first. WinUSB
    // keeps a pipe's requests in one queue and carries them in the order they
    // came (Microsoft, "WinUSB functions for pipe policy modification":
    // RAW_IO, off here, is what bypasses that queue), so the results come in
    // the order submitted.
    //
    // Ending them: a transfer submitted behind one that failed, timed out or
    // was cancelled must not reach the card after the gap, so the queue then
    // takes nothing more and ends what it still has in flight, newest first,
    // each by CancelIoEx on its own OVERLAPPED: an older read cancelled
    // first would let a newer one move up and take what the card sends for
    // the older. Each is reaped (WinUsb_GetOverlappedResult with bWait)
    // before its OVERLAPPED and buffer may go.
    class PipeQueue {
    public:
        PipeQueue(WinUsbConnection& owner, uint8_t endpoint, uint32_t timeoutMs)
            : owner_(owner), endpoint_(endpoint), timeoutMs_(timeoutMs)
        {
            std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
            owner_.queues_.push_back(this);
        }

        ~PipeQueue()
        {
            cancelInFlight();
            uint32_t moved = 0;
            while (!slots_.empty()) waitOldest(moved);
            std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
            owner_.queues_.erase(std::remove(owner_.queues_.begin(), owner_.queues_.end(), this), owner_.queues_.end());
        }

        PipeQueue(const PipeQueue&) = delete;
        PipeQueue& operator=(const PipeQueue&) = delete;

        uint8_t endpoint() const { return endpoint_; }
        void markAborted() { aborted_ = true; }  // under the owner's pendingMutex_

        void submit(uint8_t* data, uint32_t length)
        {
            slots_.emplace_back();
            Slot& slot = slots_.back();
            if ((length != 0 && data == nullptr) || !slot.o.ov.hEvent) return;
            slot.deadlineMs = platform::tickMs() + waitLimit(timeoutMs_);
            // Under the lock, so that abort() finds it either not started
            // (and never to be) or started (and aborts it).
            std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
            if (aborted_) {
                slot.status = TransferStatus::Cancelled;
                return;
            }
            if (owner_.startPipe(endpoint_, data, length, slot.o.ov) || GetLastError() == ERROR_IO_PENDING)
                slot.started = true;
            else
                slot.status = statusFromError(GetLastError());
        }

        size_t queued() const { return slots_.size(); }

        // Ends this queue's transfers alone, each by its own OVERLAPPED,
        // and every one submitted later.
        void cancel()
        {
            {
                std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
                aborted_ = true;
            }
            cancelInFlight();
        }

        TransferStatus waitOldest(uint32_t& transferred)
        {
            transferred = 0;
            if (slots_.empty()) return TransferStatus::Failed;
            Slot& slot = slots_.front();
            TransferStatus status = slot.status;
            if (slot.started) {
                DWORD limit = INFINITE;
                if (timeoutMs_ != kInfiniteTimeout) {
                    const int32_t left = static_cast<int32_t>(slot.deadlineMs - platform::tickMs());
                    limit = left > 0 ? static_cast<DWORD>(left) : 0;
                }
                const bool timedOut = owner_.api_.WaitForSingleObject(slot.o.ov.hEvent, limit) != WAIT_OBJECT_0;
                // Everything behind it goes too: nothing may reach the card
                // after the gap it leaves.
                if (timedOut) cancel();
                status = owner_.reap(slot.o.ov, timedOut, transferred);
                slot.reaped = true;
                std::lock_guard<std::mutex> lock(owner_.pendingMutex_);
                if (status == TransferStatus::Cancelled && !aborted_) status = TransferStatus::Failed;
            }
            slots_.pop_front();
            return status;
        }

    private:
        // Newest first; one that has ended already is not found
        // (ERROR_NOT_FOUND) and keeps its result.
        void cancelInFlight()
        {
            for (auto it = slots_.rbegin(); it != slots_.rend(); ++it)
                if (it->started && !it->reaped) owner_.api_.CancelIoEx(owner_.handles_.file(), &it->o.ov);
        }

        struct Slot {
            Overlapped o;
            bool started = false;
            bool reaped = false;
            uint32_t deadlineMs = 0;
            // How a transfer that never reached WinUSB ended.
            TransferStatus status = TransferStatus::Failed;
        };

        WinUsbConnection& owner_;
        uint8_t endpoint_;
        uint32_t timeoutMs_;
        bool aborted_ = false;  // guarded by the owner's pendingMutex_
        // A deque keeps each slot in place while others come and go: WinUSB
        // holds pointers to their OVERLAPPEDs.
        std::deque<Slot> slots_;
    };

    // The kit's face of a queue in one direction; `Data` is what submit()
    // takes (OUT transfers only read their buffer).
    template <class Interface, class Data>
    class BulkQueue final : public Interface {
    public:
        BulkQueue(WinUsbConnection& owner, uint8_t endpoint, uint32_t timeoutMs) : core_(owner, endpoint, timeoutMs) {}

        void submit(Data data, uint32_t length) override { core_.submit(const_cast<uint8_t*>(data), length); }
        size_t queued() const override { return core_.queued(); }
        TransferStatus waitOldest(uint32_t& transferred) override { return core_.waitOldest(transferred); }
        void cancel() override { core_.cancel(); }

    private:
        PipeQueue core_;
    };

    void forget(Pending* p) { pending_.erase(std::remove(pending_.begin(), pending_.end(), p), pending_.end()); }

    const WinUsbApi& api_;
    WinUsbHandles handles_;
    WINUSB_INTERFACE_HANDLE usb_ = nullptr;
    DeviceInfo info_;
    std::mutex pendingMutex_;
    std::vector<Pending*> pending_;
    std::vector<PipeQueue*> queues_;  // guarded by pendingMutex_
};

}  // namespace

std::unique_ptr<DeviceConnection> openWinUsbConnection(const WinUsbApi& api, const std::wstring& path,
                                                       OpenError& error)
{
    auto connection = std::make_unique<WinUsbConnection>(api);
    error = connection->start(path);
    if (error != OpenError::None) return nullptr;
    return connection;
}

}  // namespace quor::kit
