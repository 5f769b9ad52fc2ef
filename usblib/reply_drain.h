// Clearing the register reply endpoint of replies that belong to no read.
#ifndef QUORUSB_REPLY_DRAIN_H
#define QUORUSB_REPLY_DRAIN_H

#include "QuorUsb.h"
#include "kit/connection.h"

namespace quor {

// Takes whatever the card holds on the reply endpoint `in` until it has
// stayed empty for a short wait, then marks the endpoint settled. False (the
// mark kept) when the endpoint fails otherwise or keeps delivering: the
// next read must not be sent then. The caller holds the connection's
// exchange lock.
bool drainReplies(kit::Connection& connection, const UsbEndpoint& in);

// After a transfer on the reply endpoint outside a register read: unless it
// took exactly one reply, what it left behind must be drained before the
// next read. The caller holds the exchange lock.
void noteReplyTransfer(kit::Connection& connection, uint8_t endpoint, bool whole);

}  // namespace quor

#endif
