#include "registers/reply_drain.h"

#include "platform/clock.h"

#include <algorithm>

namespace quor {

namespace {

// How long the endpoint must stay empty before it counts as settled: a reply
// the card produces late arrives well within this on a live card.
constexpr uint32_t kQuietMs = 50;
// Enough takes for every reply the card can hold at 512 bytes a take.
constexpr unsigned kMaxTakes = 4096;
constexpr uint32_t kTakeBytes = 512;
// Replies the card owes are waited for as long as one reply may take, but
// never without a bound, even on an endpoint without a time limit.
constexpr uint32_t kMaxOwedWaitMs = 10000;

}  // namespace

bool drainReplies(kit::Connection& connection, const UsbEndpoint& in)
{
    uint8_t sink[kTakeBytes];
    uint32_t owed = connection.owedBytes(in.address);
    const uint32_t owedWaitMs = std::min(in.timeOut, kMaxOwedWaitMs);
    const uint32_t start = platform::tickMs();
    bool settled = false;
    for (unsigned take = 0; take < kMaxTakes; ++take) {
        uint32_t waitMs = kQuietMs;
        if (owed) {
            const uint32_t elapsed = platform::tickMs() - start;
            if (elapsed >= owedWaitMs) break;
            waitMs = owedWaitMs - elapsed;
        }
        uint32_t moved = 0;
        const kit::TransferStatus status = connection.transfer(in.address, in.attributes, sink, sizeof sink, waitMs, moved);
        owed -= std::min(owed, moved);
        if (status == kit::TransferStatus::Completed || (status == kit::TransferStatus::TimedOut && moved > 0))
            continue;
        // Quiet with nothing owed is settled; quiet with something owed
        // means it did not come in time; anything else is a failure.
        settled = status == kit::TransferStatus::TimedOut && owed == 0;
        break;
    }
    if (settled) {
        connection.markSettled(in.address);
        return true;
    }
    // A reply the card still owes may come at any time: until it has come,
    // a read sent now could take it for its own, so none is sent. Only a
    // new configuration of the FPGA, which ends the design that owed it,
    // gives the debt up.
    connection.forgiveBytes(in.address);
    connection.oweBytes(in.address, owed);
    return false;
}

void noteReplyTransfer(kit::Connection& connection, uint8_t endpoint, bool whole)
{
    if (!whole) connection.markUnsettled(endpoint);
}

}  // namespace quor
