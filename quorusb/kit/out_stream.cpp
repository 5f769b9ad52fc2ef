#include "kit/out_stream.h"

#include "kit/endpoint_queue.h"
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

OutStream::OutStream(UsbEndpoint& endpoint) : endpoint_(endpoint), depth_(outTransfersInFlight())
{
    if (!EndpointQueue::madeByTheLibrary(endpoint)) {
        direct_ = &endpoint;
        return;
    }
    // Counted as one transfer in flight for its whole life: a close on
    // another thread waits for the stream (aborting what is in flight)
    // instead of freeing the connection under it.
    try {
        queue_.emplace(endpoint);
    } catch (...) {
        queue_.reset();
    }
    ended_ = !queue_ || !queue_->usable();
}

OutStream::~OutStream()
{
    finish();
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
    if (!ended_ && queue_->closing()) ended_ = true;
    if (ended_) return false;
    while (!ended_ && queue_->queued() >= depth_) takeOldest();
    if (ended_) return false;
    // OUT transfers only read their buffer.
    queue_->submit(const_cast<uint8_t*>(data), length);
    return true;
}

void OutStream::finish()
{
    while (queue_ && queue_->queued() != 0) takeOldest();
}

void OutStream::takeOldest()
{
    const uint32_t length = queue_->oldestLength();
    uint32_t moved = 0;
    const TransferStatus status = queue_->waitOldest(moved);
    if (status != TransferStatus::Completed || moved != length) ++failures_;
    // Every later transfer would fail the same way.
    if (status == TransferStatus::NoDevice) ended_ = true;
    // A stalled endpoint stays halted: what is behind in the queue fails
    // too, and the rest of the stream would, until the halt is cleared.
    if (status == TransferStatus::Stalled && !ended_) restartAfterStall();
}

void OutStream::restartAfterStall()
{
    queue_->cancel();
    while (queue_->queued() != 0) {
        uint32_t moved = 0;
        queue_->waitOldest(moved);
        ++failures_;
    }
    queue_.reset();
    try {
        queue_.emplace(endpoint_);
    } catch (...) {
        queue_.reset();
    }
    ended_ = !queue_ || !queue_->usable();
}

}  // namespace quor::kit
