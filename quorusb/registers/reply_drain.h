// Clearing the register reply endpoint of replies that belong to no read.
#ifndef QUORUSB_REPLY_DRAIN_H
#define QUORUSB_REPLY_DRAIN_H

#include "QuorUsb.h"
#include "kit/connection.h"

namespace quor {

// Takes what the card still owes on the reply endpoint `in` (waiting for it
// up to the endpoint's time-out, at most 10 s), then whatever else it holds
// until the endpoint has stayed empty for a short wait, and marks the
// endpoint settled. False (the mark, and what is still owed, kept) when the
// endpoint fails otherwise, keeps delivering or does not bring what was
// owed in time: the next read must not be sent then. The caller holds the
// connection's exchange lock.
bool drainReplies(kit::Connection& connection, const UsbEndpoint& in);

// After a transfer on the reply endpoint outside a register read: unless it
// took exactly one reply, what it left behind must be drained before the
// next read. The caller holds the exchange lock.
void noteReplyTransfer(kit::Connection& connection, uint8_t endpoint, bool whole);

}  // namespace quor

#endif
