// A stream of bulk OUT transfers on one endpoint with several in flight at
// once: the card's bus is never left idle waiting for the host to hand over
// the next transfer. What the card receives is unchanged: the same
// transfers, each whole, in the order sent.
#ifndef QUORUSB_KIT_OUT_STREAM_H
#define QUORUSB_KIT_OUT_STREAM_H

#include "kit/backend.h"
#include "kit/endpoint_queue.h"
#include "quorusb/export.h"

#include <cstdint>
#include <optional>

class UsbEndpoint;

namespace quor::kit {

// How many transfers a stream keeps in flight. The bus stays busy only while
// the host hands over the next transfer before the queue runs dry: at 40 MB/s
// a 512-byte transfer occupies the bus for 12.8 us, and the host's turnaround
// per completion through libusb measured 130-160 us of CPU here
// (BM_StreamChunks_Library in bench/usbfs_bench.cpp, an upper bound: the
// emulated bus's own work is in it). 13 transfers cover that; 32 cover
// 410 us, room for a completion reported a microframe (125 us) late and a
// waiting thread woken late on a loaded host. On the simulated card's bus
// model, whose host answers at once, 2 already reach the bandwidth
// (bench/fpga_stream_bench.cpp). More cost only a libusb transfer record
// each: nothing is copied.
constexpr unsigned kOutTransfersInFlight = 32;

// The number streams keep in flight from now on: kOutTransfersInFlight, or
// `count` for benchmarks and tests that compare (1 = one at a time; 0
// restores the constant).
void setOutTransfersInFlight(unsigned count);
unsigned outTransfersInFlight();

class OutStream {
public:
    // A stream on `endpoint` (bulk OUT), each transfer limited to the
    // endpoint's timeOut from its submission. An endpoint object the library
    // did not make (a caller's subclass in endpointList) is fed through its
    // own transfer(), one transfer at a time: what it does with the bytes is
    // its own, and it may have no connection at all.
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
    bool sendOne(const uint8_t* data, uint32_t length);
    void takeOldest();

    // After a stall: ends what is still in flight, then goes on in a new
    // queue, which clears the endpoint's halt first.
    void restartAfterStall();

    UsbEndpoint& endpoint_;
    // Set when the endpoint is a caller's: each send is its transfer().
    UsbEndpoint* direct_ = nullptr;
    unsigned depth_;
    bool ended_ = false;  // nothing more may be sent
    unsigned failures_ = 0;
    std::optional<EndpointQueue> queue_;
};

}  // namespace quor::kit

#endif
