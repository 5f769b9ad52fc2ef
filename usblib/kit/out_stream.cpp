#include "kit/out_stream.h"

#include "kit/connection.h"
#include "kit/endpoint_queue.h"
#include "kit/usbmon_capture.h"
#include "quorusb/kit_device.h"

#include <atomic>
#include <new>

namespace quor::kit {

namespace {

std::atomic<unsigned> chosenInFlight{0};

}  // namespace

void setOutTransfersInFlight(unsigned count)
{
    chosenInFlight.store(count);
}

unsigned outTransfersInFlight()
{
    const unsigned chosen = chosenInFlight.load();
    return chosen != 0 ? chosen : kOutTransfersInFlight;
}

OutStream::OutStream(UsbEndpoint& endpoint)
    : connection_(endpoint.connection_),
      endpoint_(endpoint.address),
      attributes_(endpoint.attributes),
      depth_(outTransfersInFlight())
{
    if (!EndpointQueue::madeByTheLibrary(endpoint)) {
        direct_ = &endpoint;
        connection_ = nullptr;
        return;
    }
    // Counted as one transfer in flight for its whole life: a close on
    // another thread waits for the stream (aborting what is in flight)
    // instead of freeing the connection under it.
    registered_ = connection_->beginTransfer();
    ended_ = !registered_;
    if (ended_) return;
    try {
        queue_ = connection_->device().queueOut(endpoint_, endpoint.timeOut);
    } catch (...) {
        queue_.reset();
    }
    ended_ = !queue_;
}

OutStream::~OutStream()
{
    finish();
    queue_.reset();
    if (registered_) connection_->endTransfer();
}

bool OutStream::send(const uint8_t* data, uint32_t length)
{
    try {
        return sendOne(data, length);
    } catch (const std::bad_alloc&) {
        // No room to track another transfer: what is in flight still ends.
        ended_ = true;
        return false;
    }
}

bool OutStream::sendOne(const uint8_t* data, uint32_t length)
{
    if (direct_) {
        // The kit's transfer moves OUT data without writing to it.
        uint32_t moved = length;
        if (!direct_->transfer(const_cast<uint8_t*>(data), moved) || moved != length) ++failures_;
        return true;
    }
    if (!ended_ && connection_->closing_.load()) ended_ = true;
    if (ended_) return false;
    while (inFlight_.size() >= depth_) takeOldest();
    if (ended_) return false;

    InFlight entry{length, 0, UsbmonCapture::active()};
    if (entry.capture) {
        CapturedTransfer record;
        record.busNumber = connection_->info().busNumber;
        record.deviceAddress = connection_->info().deviceAddress;
        record.endpoint = endpoint_;
        record.attributes = attributes_;
        record.requested = length;
        entry.captureId = entry.capture->submit(record, data);
    }
    queue_->submit(data, length);
    inFlight_.push_back(entry);
    return true;
}

void OutStream::finish()
{
    while (!inFlight_.empty()) takeOldest();
}

void OutStream::takeOldest()
{
    const InFlight entry = inFlight_.front();
    inFlight_.pop_front();
    uint32_t moved = 0;
    const TransferStatus status = queue_->waitOldest(moved);
    if (entry.capture) {
        CapturedTransfer record;
        record.busNumber = connection_->info().busNumber;
        record.deviceAddress = connection_->info().deviceAddress;
        record.endpoint = endpoint_;
        record.attributes = attributes_;
        record.requested = entry.length;
        entry.capture->complete(entry.captureId, record, status, nullptr, moved);
    }
    if (status != TransferStatus::Completed || moved != entry.length) ++failures_;
    // Every later transfer would fail the same way.
    if (status == TransferStatus::NoDevice) ended_ = true;
}

}  // namespace quor::kit
