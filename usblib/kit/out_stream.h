// A stream of bulk OUT transfers on one endpoint with several in flight at
// once: the card's bus is never left idle waiting for the host to hand over
// the next transfer. What the card receives is unchanged: the same
// transfers, each whole, in the order sent.
#ifndef QUORUSB_KIT_OUT_STREAM_H
#define QUORUSB_KIT_OUT_STREAM_H

#include "kit/backend.h"
#include "quorusb/export.h"

#include <cstdint>
#include <deque>
#include <memory>

class UsbEndpoint;

namespace quor::kit {

class Connection;
class UsbmonCapture;

// How many transfers a stream keeps in flight. At 40 MB/s a 512-byte
// transfer occupies the bus for 12.8 us, so 32 of them cover 410 us: the
// time a host controller may take to report a completion (it reports once
// per microframe, 125 us) plus the time the waiting thread needs to wake and
// submit the next (tens to hundreds of us on a loaded host), with a margin.
// Two already reach the bus's bandwidth when the host answers at once; more
// cost nothing but a libusb transfer record each (bench/fpga_stream_bench.cpp).
constexpr unsigned kOutTransfersInFlight = 32;

// The number streams keep in flight from now on: kOutTransfersInFlight, or
// `count` for benchmarks and tests that compare (1 = one at a time; 0
// restores the constant).
QUORUSB_API void setOutTransfersInFlight(unsigned count);
QUORUSB_API unsigned outTransfersInFlight();

class OutStream {
public:
    // A stream on `endpoint` (bulk OUT), each transfer limited to the
    // endpoint's timeOut from its submission.
    explicit OutStream(UsbEndpoint& endpoint);
    // Waits for every transfer still in flight.
    ~OutStream();
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    // Queues one transfer of `length` bytes from `data`; when the stream is
    // full it first waits for the oldest transfer. The bytes are not copied:
    // they must stay valid and unchanged until finish() or the destructor
    // has returned. False when nothing more can be sent (the card is gone,
    // or the connection is being closed): the transfer was not made.
    bool send(const uint8_t* data, uint32_t length);

    // Waits for every transfer still in flight.
    void finish();

    // Transfers that failed or moved fewer bytes than asked, so far.
    unsigned failures() const { return failures_; }

private:
    void takeOldest();

    struct InFlight {
        uint32_t length;
        uint64_t captureId;
        UsbmonCapture* capture;
    };

    Connection* connection_;
    uint8_t endpoint_;
    uint8_t attributes_;
    unsigned depth_;
    bool registered_ = false;  // counted among the connection's transfers in flight
    bool ended_ = false;       // nothing more may be sent
    unsigned failures_ = 0;
    std::unique_ptr<OutTransferQueue> queue_;
    std::deque<InFlight> inFlight_;
};

}  // namespace quor::kit

#endif
