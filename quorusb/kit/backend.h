// The one interface between the host kit and whatever moves bytes to a card.
//
// The kit (device class, endpoints) does every check and keeps every piece of
// state a caller can see; a backend only enumerates, opens and moves bytes,
// and reports what moved. Errors of the layer below (libusb codes, errno)
// never travel above a backend: each backend translates them once into the
// enums here.
//
// Threads: a backend and its connections are used from one thread at a time,
// except that transfer() (or a queue of transfers, queueOut() and queueIn())
// may run on one endpoint of a connection while other threads transfer on
// other endpoints of the same connection, and abort() may be called from any
// thread while a transfer is pending.
#ifndef QUORUSB_KIT_BACKEND_H
#define QUORUSB_KIT_BACKEND_H

#include "quorusb/export.h"
#include "quorusb/usb_types.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace quor::kit {

// How a transfer ended. Anything but Completed makes the kit's transfer()
// report failure; `transferred` is meaningful in every case.
enum class TransferStatus : uint8_t {
    Completed,  // ended without error (possibly short: compare transferred)
    TimedOut,   // the time-out ran out; the transfer was cancelled
    Stalled,    // the card answered STALL (request not supported, halted pipe)
    Cancelled,  // ended by abort()
    NoDevice,   // the card is gone (unplugged); every later call fails too
    Overflow,   // the card sent more than asked
    Failed,     // any other failure
};

// Why open() failed.
enum class OpenError : uint8_t {
    None,
    NotFound,   // fewer cards than index+1 under that GUID
    Access,     // the operating system refused access (permissions)
    Busy,       // another program holds the card's interface
    Failed,     // any other failure
    Gone,       // the card was found but left the bus before it could be opened
};

const char* transferStatusName(TransferStatus status);

// Standard 8-byte setup packet, host order; wLength is the data stage size.
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// Time-out value that means "wait without limit".
constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFFu;

// The longest data stage a host stack carries in one control transfer:
// libusb on Linux refuses a longer one before anything is sent
// (MAX_CTRL_BUFFER_LENGTH in os/linux_usbfs.h, checked in
// submit_control_transfer of os/linux_usbfs.c: LIBUSB_ERROR_INVALID_PARAM),
// and Microsoft gives 4 KB as the limit of WinUsb_ControlTransfer's buffer.
// A backend's control() may fail a longer one without sending it; the
// library splits what the card's requests let it split and refuses the rest.
constexpr uint32_t kMaxControlDataBytes = 4096;

// What a backend knows about an open card. Descriptors are raw bytes exactly
// as the card sends them; the kit parses them.
struct DeviceInfo {
    std::vector<uint8_t> deviceDescriptor;                 // 18 bytes
    std::vector<std::vector<uint8_t>> configDescriptors;   // whole blobs (wTotalLength each), by index
    std::u16string manufacturer;                           // string descriptors, UTF-16, no terminator
    std::u16string product;
    std::u16string serialNumber;
    uint8_t activeConfigIndex = 0;   // index into configDescriptors of the current configuration
    uint8_t interfaceNumber = 0;     // the interface claimed at open
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
    uint32_t driverVersion = 0;
    std::string devicePath;          // e.g. "/dev/bus/usb/001/002" or "sim:0"
    std::string deviceName;          // product name as the driver reports it
    std::string friendlyName;
};

// Bulk transfers queued on one endpoint, in either direction: several in
// flight at once, so that the card's bus never waits for the host between two
// of them. They go to (or come from) the card, and complete, in the order
// submitted. A command on one endpoint and its answer on another may be in
// flight together, each in its own queue.
//
// A queue is used from one thread at a time; abort() of its endpoint may come
// from any thread and ends the transfers in flight in it with Cancelled, and
// every transfer submitted to it later too: nothing queued behind an aborted
// transfer may reach the card after the gap it leaves (a queue that makes each
// transfer when it is submitted or waited for cannot tell). cancel() does the
// same for this queue alone. The bytes handed to submit() are not copied: they
// must stay valid (and, for OUT, unchanged; for IN, untouched by the caller)
// until that transfer's result has been taken by waitOldest() or the queue is
// destroyed.
// Destroying the queue cancels the transfers still in flight and waits for
// them, so that no buffer is touched after the destructor returns. A queue
// must be destroyed before the connection it came from.
class TransferQueue {
public:
    virtual ~TransferQueue() = default;

    // Transfers submitted whose results have not been taken.
    virtual size_t queued() const = 0;

    // Waits until the oldest queued transfer has ended (completed, failed,
    // timed out, cancelled) and takes its result: the status, and in
    // `transferred` the bytes moved (for IN, into the buffer submitted).
    // Only while queued() > 0.
    virtual TransferStatus waitOldest(uint32_t& transferred) = 0;

    // Ends the transfers of this queue still in flight with Cancelled, and
    // every one submitted later, without touching other transfers of the
    // endpoint; their results are still taken with waitOldest(). One that
    // had ended already keeps its result. The default cancels nothing: the
    // transfers end on their own.
    virtual void cancel() {}
};

// OUT: the card receives each transfer's bytes. A transfer that cannot be
// submitted still takes its place in the queue, already ended with its
// failure, so results keep the order of submission.
class OutTransferQueue : public TransferQueue {
public:
    // Hands one transfer of `length` bytes from `data` to the card behind
    // those already queued; does not wait for it.
    virtual void submit(const uint8_t* data, uint32_t length) = 0;
};

// IN: each transfer takes up to `length` bytes from the card into `data`
// (a short packet completes it, Completed). As for OUT, a transfer that
// cannot be submitted still takes its place, already ended.
class InTransferQueue : public TransferQueue {
public:
    // Asks for one transfer of up to `length` bytes into `data` behind those
    // already queued; does not wait for it.
    virtual void submit(uint8_t* data, uint32_t length) = 0;
};

// One open card. Destroying it releases the claimed interface and closes the
// card; no transfer may be pending then (the kit aborts and waits first).
// One transfer of DeviceConnection::exchange(): what to move, then how it
// ended and the bytes that moved.
struct ExchangeLeg {
    uint8_t endpoint = 0;
    uint8_t* data = nullptr;  // an OUT leg's bytes are only read
    uint32_t length = 0;
    uint32_t timeoutMs = 0;
    TransferStatus status = TransferStatus::Failed;
    uint32_t transferred = 0;
};

class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;

    virtual const DeviceInfo& info() const = 0;

    // One control transfer: setup stage from `setup`, then a data stage of
    // setup.wLength bytes in the direction of bmRequestType bit 7 from or
    // into `data` (may be null when wLength is 0), then the status stage.
    // `transferred` receives the data bytes moved (both directions), also on
    // failure. timeoutMs == kInfiniteTimeout waits without limit.
    virtual TransferStatus control(const SetupPacket& setup, uint8_t* data, uint32_t timeoutMs,
                                   uint32_t& transferred) = 0;

    // One bulk or interrupt transfer of `length` bytes on `endpoint` (address
    // with direction bit 7; `attributes` its transfer type). Waits for
    // completion, failure, the time-out (then the transfer is cancelled and
    // TimedOut returned) or abort(). `transferred` receives the bytes moved,
    // also on failure. For IN transfers a card that sends fewer bytes than
    // asked completes the transfer (short packet) with Completed.
    virtual TransferStatus transfer(uint8_t endpoint, uint8_t attributes, uint8_t* data, uint32_t length,
                                    uint32_t timeoutMs, uint32_t& transferred) = 0;

    // A queue of bulk OUT transfers on `endpoint` (see TransferQueue), each
    // with the time-out timeoutMs counted from its submission. One queue per
    // endpoint at a time, and no transfer() on that endpoint while it lives.
    // The default makes each transfer with transfer() as it is submitted:
    // correct, one at a time; backends that can keep several in flight
    // override it.
    virtual std::unique_ptr<OutTransferQueue> queueOut(uint8_t endpoint, uint32_t timeoutMs);

    // The same for bulk IN transfers on `endpoint`. The default makes each
    // transfer with transfer() when its result is waited for: correct, one at
    // a time, and an OUT transfer submitted before it on another queue has
    // reached the card by then; nothing is taken from the card for a transfer
    // whose result is never waited for.
    virtual std::unique_ptr<InTransferQueue> queueIn(uint8_t endpoint, uint32_t timeoutMs);

    // Ends every transfer pending on `endpoint` at once with Cancelled.
    // Callable from any thread; harmless when nothing is pending.
    virtual void abort(uint8_t endpoint) = 0;

    // Clears a halt on `endpoint` (CLEAR_FEATURE ENDPOINT_HALT). True on success.
    virtual bool resetPipe(uint8_t endpoint) = 0;

    // Selects alternate setting `alt` of the claimed interface; true on success.
    virtual bool setAltSetting(uint8_t alt) = 0;

    // The current alternate setting as the driver reports it; -1 when it
    // cannot be asked.
    virtual int currentAltSetting() = 0;

    // Port reset and forced re-enumeration; true when the driver accepted.
    virtual bool reset() = 0;
    virtual bool reconnect() = 0;

    // One command on bulk OUT endpoint command.endpoint and, unless `reply`
    // is null, its answer on bulk IN endpoint reply->endpoint: in flight
    // together exactly as a queue of one transfer on each endpoint would
    // carry them (queueOut, queueIn, each leg with its own time-out): the
    // same order, the same results, the same cost on the bus. The command's
    // result is taken first, and `commandTaken(context)` called right then;
    // a command that did not move all its bytes has its reply cancelled (its
    // result is still given). Nothing else may be queued on either endpoint
    // meanwhile. The default goes through queueOut() and queueIn(); a
    // backend overrides it only to do the same for less.
    virtual void exchange(ExchangeLeg& command, ExchangeLeg* reply, void (*commandTaken)(void*), void* context);
};

// A queue whose transfers are made, whole, when they are submitted: only
// their results wait to be taken, in order.
class MadeAtSubmitOutTransferQueue : public OutTransferQueue {
public:
    void submit(const uint8_t* data, uint32_t length) override
    {
        Result r;
        if (cancelled_) r.status = TransferStatus::Cancelled;
        else r.status = make(data, length, results_.empty(), r.transferred);
        results_.push_back(r);
    }

    void cancel() override { cancelled_ = true; }

    size_t queued() const override { return results_.size(); }

    TransferStatus waitOldest(uint32_t& transferred) override
    {
        transferred = 0;
        if (results_.empty()) return TransferStatus::Failed;
        const Result r = results_.front();
        results_.pop_front();
        transferred = r.transferred;
        return r.status;
    }

protected:
    // Makes one transfer; `first` when no other waits in the queue before it.
    virtual TransferStatus make(const uint8_t* data, uint32_t length, bool first, uint32_t& transferred) = 0;

private:
    struct Result {
        TransferStatus status = TransferStatus::Failed;
        uint32_t transferred = 0;
    };
    std::deque<Result> results_;
    bool cancelled_ = false;
};

// The default queue: each transfer is one transfer of the connection.
class ImmediateOutTransferQueue final : public MadeAtSubmitOutTransferQueue {
public:
    ImmediateOutTransferQueue(DeviceConnection& connection, uint8_t endpoint, uint32_t timeoutMs)
        : connection_(connection), endpoint_(endpoint), timeoutMs_(timeoutMs)
    {
    }

private:
    TransferStatus make(const uint8_t* data, uint32_t length, bool, uint32_t& transferred) override
    {
        // OUT transfers only read their buffer.
        return connection_.transfer(endpoint_, USB_ATTR_BULK, const_cast<uint8_t*>(data), length, timeoutMs_,
                                    transferred);
    }

    DeviceConnection& connection_;
    uint8_t endpoint_;
    uint32_t timeoutMs_;
};

// An IN queue whose transfers are made, each whole, when their result is
// waited for.
class MadeAtWaitInTransferQueue : public InTransferQueue {
public:
    void submit(uint8_t* data, uint32_t length) override { asked_.push_back({data, length, cancelled_}); }

    size_t queued() const override { return asked_.size(); }

    TransferStatus waitOldest(uint32_t& transferred) override
    {
        transferred = 0;
        if (asked_.empty()) return TransferStatus::Failed;
        const Asked a = asked_.front();
        asked_.pop_front();
        if (a.cancelled || cancelled_) return TransferStatus::Cancelled;
        return make(a.data, a.length, transferred);
    }

    void cancel() override { cancelled_ = true; }

protected:
    virtual TransferStatus make(uint8_t* data, uint32_t length, uint32_t& transferred) = 0;

private:
    struct Asked {
        uint8_t* data;
        uint32_t length;
        bool cancelled;
    };
    std::deque<Asked> asked_;
    bool cancelled_ = false;
};

// The default IN queue: each transfer is one transfer of the connection.
class DeferredInTransferQueue final : public MadeAtWaitInTransferQueue {
public:
    DeferredInTransferQueue(DeviceConnection& connection, uint8_t endpoint, uint32_t timeoutMs)
        : connection_(connection), endpoint_(endpoint), timeoutMs_(timeoutMs)
    {
    }

private:
    TransferStatus make(uint8_t* data, uint32_t length, uint32_t& transferred) override
    {
        return connection_.transfer(endpoint_, USB_ATTR_BULK, data, length, timeoutMs_, transferred);
    }

    DeviceConnection& connection_;
    uint8_t endpoint_;
    uint32_t timeoutMs_;
};

inline std::unique_ptr<OutTransferQueue> DeviceConnection::queueOut(uint8_t endpoint, uint32_t timeoutMs)
{
    return std::make_unique<ImmediateOutTransferQueue>(*this, endpoint, timeoutMs);
}

inline std::unique_ptr<InTransferQueue> DeviceConnection::queueIn(uint8_t endpoint, uint32_t timeoutMs)
{
    return std::make_unique<DeferredInTransferQueue>(*this, endpoint, timeoutMs);
}

inline void DeviceConnection::exchange(ExchangeLeg& command, ExchangeLeg* reply, void (*commandTaken)(void*),
                                       void* context)
{
    std::unique_ptr<OutTransferQueue> out = queueOut(command.endpoint, command.timeoutMs);
    std::unique_ptr<InTransferQueue> in = reply ? queueIn(reply->endpoint, reply->timeoutMs) : nullptr;
    out->submit(command.data, command.length);
    if (in) in->submit(reply->data, reply->length);
    command.status = out->waitOldest(command.transferred);
    commandTaken(context);
    if (!in) return;
    if (command.status != TransferStatus::Completed || command.transferred != command.length) in->cancel();
    reply->status = in->waitOldest(reply->transferred);
}

// A card as a listing sees it, without opening it for use. Strings are
// empty when the card cannot be asked for them.
struct DeviceSummary {
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::u16string manufacturer;
    std::u16string product;
    std::u16string serialNumber;
    std::string devicePath;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual const char* name() const = 0;

    // Number of cards present that expose `interfaceGuid`, enumerated afresh.
    virtual unsigned deviceCount(const GUID& interfaceGuid) = 0;

    // Opens the card with 0-based number `index` in enumeration order under
    // `interfaceGuid`, claims its interface and reads its descriptors and
    // strings. Null with `error` set on failure.
    virtual std::unique_ptr<DeviceConnection> open(const GUID& interfaceGuid, unsigned index,
                                                   OpenError& error) = 0;

    // The cards present under `interfaceGuid`, in open()'s numbering. Claims
    // no interface and must not disturb a card another program has open: at
    // most the card is opened without a claim to read its string
    // descriptors. The default knows only how many there are.
    virtual std::vector<DeviceSummary> list(const GUID& interfaceGuid)
    {
        return std::vector<DeviceSummary>(deviceCount(interfaceGuid));
    }
};

// The backend in use: chosen once per process from QUORUSB_BACKEND (on Linux
// "libusb", the default, or "sim"; on Windows "winusb", the default, or
// "sim"), unless a test installed one.
Backend& activeBackend();

// Replaces the active backend (null restores the environment's choice).
// Only while no card is open.
void setActiveBackend(Backend* backend);

}  // namespace quor::kit

#endif
