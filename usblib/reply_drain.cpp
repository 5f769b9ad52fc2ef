#include "reply_drain.h"

namespace quor {

namespace {

// How long the endpoint must stay empty before it counts as settled: a reply
// the card produces late arrives well within this on a live card.
constexpr uint32_t kQuietMs = 50;
// Enough takes for every reply the card can hold at 512 bytes a take.
constexpr unsigned kMaxTakes = 4096;
constexpr uint32_t kTakeBytes = 512;

}  // namespace

bool drainReplies(kit::Connection& connection, const UsbEndpoint& in)
{
    uint8_t sink[kTakeBytes];
    for (unsigned take = 0; take < kMaxTakes; ++take) {
        uint32_t moved = 0;
        const kit::TransferStatus status = connection.transfer(in.address, in.attributes, sink, sizeof sink, kQuietMs, moved);
        if (status == kit::TransferStatus::TimedOut && moved == 0) {
            connection.markSettled(in.address);
            return true;
        }
        if (status != kit::TransferStatus::Completed && status != kit::TransferStatus::TimedOut) return false;
    }
    return false;
}

void noteReplyTransfer(kit::Connection& connection, uint8_t endpoint, bool whole)
{
    if (!whole) connection.markUnsettled(endpoint);
}

}  // namespace quor
