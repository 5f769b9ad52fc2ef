/*
 * Keeps several transfers going on one endpoint by pairing the backend's queue with inFlight_, a
 * ring that records submissions in the same order. The constructor registers with the connection
 * and makes one queue, for the endpoint's direction. submit() appends to both and waitOldest()
 * takes from the front of both, which is what matches a result to its buffer and capture record.
 */
#include "kit/endpoint_queue.h"

#include "kit/connection.h"
#include "kit/usbmon_capture.h"
#include "quorusb/kit_device.h"

#include <typeinfo>

namespace quor::kit {

// The exact class is compared, so a derived endpoint is refused even when it has a connection.
bool EndpointQueue::madeByTheLibrary(const UsbEndpoint& endpoint)
{
    return endpoint.connection_ != nullptr && typeid(endpoint) == typeid(UsbEndpoint);
}

EndpointQueue::EndpointQueue(UsbEndpoint& endpoint)
    : connection_(endpoint.connection_), endpoint_(endpoint.address), attributes_(endpoint.attributes)
{
    if (!connection_) return;
    registered_ = connection_->beginTransfer();
    if (!registered_) return;
    connection_->clearHaltIfMarked(endpoint_);
    try {
        if (endpoint_ & 0x80) in_ = connection_->device().queueIn(endpoint_, endpoint.timeOut);
        else out_ = connection_->device().queueOut(endpoint_, endpoint.timeOut);
    } catch (...) {
        // With both queues gone usable() is false, yet registered_ stays true so that the
        // destructor still calls endTransfer().
        in_.reset();
        out_.reset();
    }
}

EndpointQueue::~EndpointQueue()
{
    if (!inFlight_.empty()) {
        cancel();
        uint32_t moved = 0;
        while (!inFlight_.empty()) waitOldest(moved);
    }
    // The queues go before endTransfer(): once this queue is no longer counted, a closing thread
    // may free the connection.
    out_.reset();
    in_.reset();
    if (registered_) connection_->endTransfer();
}

CapturedTransfer EndpointQueue::captured(uint32_t length) const
{
    CapturedTransfer record;
    record.busNumber = connection_->info().busNumber;
    record.deviceAddress = connection_->info().deviceAddress;
    record.endpoint = endpoint_;
    record.attributes = attributes_;
    record.requested = length;
    return record;
}

TransferQueue& EndpointQueue::queue()
{
    if (out_) return *out_;
    return *in_;
}

void EndpointQueue::submit(uint8_t* data, uint32_t length)
{
    InFlight entry{data, length, 0, nullptr, false};
    if (usable() && !cancelled_ && !closing()) {
        entry.capture = UsbmonCapture::active();
        if (entry.capture) entry.captureId = entry.capture->submit(captured(length), data);
        entry.made = true;
    }
    // Recorded before the handover: if growing the ring throws, the backend holds no transfer that
    // nobody would wait for.
    inFlight_.push_back(entry);
    if (!entry.made) return;
    try {
        if (out_) out_->submit(data, length);
        else in_->submit(data, length);
    } catch (...) {
        // Not handed over: nothing to wait for.
        inFlight_.pop_back();
        throw;
    }
}

bool EndpointQueue::closing() const
{
    return connection_ && connection_->flights_.closing();
}

TransferStatus EndpointQueue::waitOldest(uint32_t& transferred)
{
    transferred = 0;
    if (inFlight_.empty()) return TransferStatus::Failed;
    const InFlight entry = inFlight_.front();
    inFlight_.pop_front();
    // Such an entry has no counterpart in the backend's queue, which may not even exist.
    if (!entry.made) return TransferStatus::Cancelled;
    const TransferStatus status = queue().waitOldest(transferred);
    connection_->noteStatus(endpoint_, status);
    if (entry.capture) entry.capture->complete(entry.captureId, captured(entry.length), status, entry.data, transferred);
    return status;
}

void EndpointQueue::cancel()
{
    cancelled_ = true;
    if (usable()) queue().cancel();
}

}  // namespace quor::kit
