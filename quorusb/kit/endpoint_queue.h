// Queued transfers on one of the library's bulk endpoints, as the kit makes
// them: each captured (submission when submitted, completion when its result
// is taken) and the queue counted as one transfer in flight on the
// connection, so that a close on another thread aborts it and waits for it
// instead of freeing the connection under it.
#ifndef QUORUSB_KIT_ENDPOINT_QUEUE_H
#define QUORUSB_KIT_ENDPOINT_QUEUE_H

#include "kit/backend.h"
#include "kit/inline_ring.h"

#include <cstdint>
#include <memory>

class UsbEndpoint;

namespace quor::kit {

class Connection;
class UsbmonCapture;
struct CapturedTransfer;

class EndpointQueue {
public:
    // The library makes its bulk endpoints as plain UsbEndpoint objects on a
    // connection; anything else in endpointList is a caller's, whose own
    // transfer() must carry every transfer, one at a time.
    static bool madeByTheLibrary(const UsbEndpoint& endpoint);

    // A queue on `endpoint` (bulk, made by the library), each transfer
    // limited to the endpoint's timeOut from its submission.
    explicit EndpointQueue(UsbEndpoint& endpoint);
    // Cancels what is still in flight and waits for it.
    ~EndpointQueue();
    EndpointQueue(const EndpointQueue&) = delete;
    EndpointQueue& operator=(const EndpointQueue&) = delete;

    // False when the connection is being closed or the queue could not be
    // made: nothing may be submitted.
    bool usable() const { return out_ || in_; }

    // Queues one transfer of `length` bytes from (OUT) or into (IN) `data`,
    // which must stay valid until its result is taken or the queue is
    // destroyed. A transfer submitted while the connection is being closed
    // ends Cancelled without being made.
    void submit(uint8_t* data, uint32_t length);

    // Waits for the oldest transfer and takes its result.
    TransferStatus waitOldest(uint32_t& transferred);
    size_t queued() const { return inFlight_.size(); }
    // The length submitted for the oldest transfer; only while queued() > 0.
    uint32_t oldestLength() const { return inFlight_.front().length; }

    // The connection is being closed: what is submitted now is not made.
    bool closing() const;

    // Ends what is in flight and every later submission (see TransferQueue).
    void cancel();

private:
    struct InFlight {
        uint8_t* data;
        uint32_t length;
        uint64_t captureId;
        UsbmonCapture* capture;
        bool made;  // handed to the backend's queue
    };

    TransferQueue& queue();
    CapturedTransfer captured(uint32_t length) const;

    Connection* connection_;
    uint8_t endpoint_;
    uint8_t attributes_;
    bool registered_ = false;
    bool cancelled_ = false;
    std::unique_ptr<OutTransferQueue> out_;
    std::unique_ptr<InTransferQueue> in_;
    // A register run keeps up to 16 in flight on each endpoint.
    InlineRing<InFlight, 16> inFlight_;
};

}  // namespace quor::kit

#endif
