// The card's transfer engine: each control request and bulk or interrupt
// transfer the host makes, with the faults a test injects, the records it
// reads and the waits on the card's clock.
#include "card_impl.h"

#include "sim_clock.h"

#include <algorithm>
#include <cstring>

namespace cardsim {

using quor::kit::kInfiniteTimeout;

bool SimCard::Impl::takeFault(uint8_t endpoint, Fault& out)
{
    if (faults_.empty()) return false;
    bool found = false;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->fault.endpoint == endpoint && --it->remaining == 0) {
            if (!found) out = it->fault;
            found = true;
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

void SimCard::Impl::record(uint8_t endpoint, bool control, const SetupPacket& setup, uint32_t requested,
                           const uint8_t* data, uint32_t moved, TransferStatus status)
{
    if (!recording_) return;
    RecordedTransfer r{endpoint, control, setup, requested, {}, status, clock().nowUs()};
    if (data && moved) r.data.assign(data, data + moved);
    // A card left running (a demo, a long session) must not grow without
    // bound: past the limit the oldest half of the records goes.
    if (records_.size() >= kMaxRecords) records_.erase(records_.begin(), records_.begin() + kMaxRecords / 2);
    records_.push_back(std::move(r));
}

// Waits until `ready` holds, the connection is gone, the transfer is aborted
// or the time-out runs out; the lock is released while waiting. Finite waits
// go through the platform clock (costless on the virtual clock); infinite
// ones block on the condition variable.
template <class Ready>
TransferStatus SimCard::Impl::waitFor(std::unique_lock<std::mutex>& lk, ConnectionState& c, uint8_t endpoint,
                                      uint64_t gen, uint32_t timeoutMs, Ready ready,
                                      std::chrono::steady_clock::time_point wakeAt, const uint64_t* changeAtUs)
{
    const unsigned slot = endpointSlot(endpoint);
    quor::platform::Clock& clk = clock();
    // Milliseconds until `ready` may change by itself, rounded up; 0: never.
    auto changeAt = [&]() -> uint64_t { return changeAtUs ? *changeAtUs : 0; };
    auto untilChangeMs = [&]() -> uint32_t {
        const uint64_t now = clk.nowUs();
        const uint64_t at = changeAt();
        if (at == 0 || at <= now) return 0;
        return static_cast<uint32_t>(std::min<uint64_t>((at - now + 999) / 1000, UINT32_MAX - 1));
    };
    TransferStatus s = TransferStatus::TimedOut;
    auto settled = [&] {
        if (gone(c)) s = TransferStatus::NoDevice;
        else if (c.abortGeneration[slot] != gen) s = TransferStatus::Cancelled;
        else if (ready()) s = TransferStatus::Completed;
        else return false;
        return true;
    };
    if (settled()) return s;
    ++pending_[slot];
    if (timeoutMs == kInfiniteTimeout) {
        while (!settled()) {
            // On the virtual clock others move time: while a change is due,
            // look at the clock again every real millisecond.
            if (clk.isVirtual() && changeAt() != 0) {
                cv_.wait_for(lk, std::chrono::milliseconds(1));
                continue;
            }
            std::chrono::steady_clock::time_point until = wakeAt;
            if (const uint32_t ms = clk.isVirtual() ? 0 : untilChangeMs())
                until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
            if (until == std::chrono::steady_clock::time_point::max()) cv_.wait(lk);
            else cv_.wait_until(lk, until);
        }
    } else {
        const uint32_t start = clk.tickMs();
        // A finite wait ends by itself, the card moving the clock: a model
        // of the host must not take it for a transfer parked in the card.
        const uint64_t endsUs = clk.nowUs() + uint64_t{timeoutMs} * 1000u;
        uint64_t& slotEnd = finiteWaitEndUs_[slot];
        const uint64_t outerEnd = slotEnd;
        slotEnd = std::max(slotEnd, endsUs);
        for (;;) {
            const uint32_t elapsed = clk.tickMs() - start;
            if (elapsed >= timeoutMs) {
                s = TransferStatus::TimedOut;
                break;
            }
            uint32_t slice = timeoutMs - elapsed;
            if (!clk.isVirtual()) slice = std::min(slice, kRealWaitSliceMs);
            if (const uint32_t ms = untilChangeMs()) slice = std::min(slice, ms);
            lk.unlock();
            clk.sleepMs(slice);
            lk.lock();
            if (settled()) break;
        }
        finiteWaitEndUs_[slot] = outerEnd;
    }
    --pending_[slot];
    return s;
}

namespace {

uint32_t lessBy(uint32_t n, uint32_t by) { return n > by ? n - by : 0; }

size_t maxPacketOf(const ConnectionState& c, uint8_t endpoint)
{
    for (const EndpointSpec& e : c.layout)
        if (e.address == endpoint && e.maxPacket) return e.maxPacket;
    return 512;  // a layout that gives none: a high-speed bulk endpoint's
}

// A Delay fault: Completed when the transfer may go on (its time-out reduced
// by the delay), else how it ended.
template <class Wait>
TransferStatus sitOutDelay(const Fault& f, uint32_t& timeoutMs, Wait wait)
{
    auto never = [] { return false; };
    if (timeoutMs != kInfiniteTimeout && f.delayMs > timeoutMs) return wait(timeoutMs, never);
    const TransferStatus s = wait(f.delayMs, never);
    if (s != TransferStatus::TimedOut) return s;
    if (timeoutMs != kInfiniteTimeout) timeoutMs -= f.delayMs;
    return TransferStatus::Completed;
}

}  // namespace

TransferStatus SimCard::Impl::control(ConnectionState& c, const SetupPacket& setup, uint8_t* data,
                                      uint32_t timeoutMs, uint32_t& transferred)
{
    std::unique_lock<std::mutex> lk(mu_);
    transferred = 0;
    const bool in = (setup.bmRequestType & 0x80) != 0;
    const uint8_t ep = in ? kControlIn : kControlOut;
    auto finish = [&](TransferStatus s) {
        if (s != TransferStatus::NoDevice && s != TransferStatus::TimedOut && s != TransferStatus::Cancelled)
            clock().chargeBusTransfer();
        record(ep, true, setup, setup.wLength, data, transferred, s);
        return s;
    };
    // The host stacks carry at most this much in one control data stage
    // and refuse a longer one before anything is sent (libusb:
    // MAX_CTRL_BUFFER_LENGTH in os/linux_usbfs.h; WinUSB: 4 KB for
    // WinUsb_ControlTransfer): the card never sees it.
    if (setup.wLength > quor::kit::kMaxControlDataBytes) return TransferStatus::Failed;
    if (gone(c)) return finish(TransferStatus::NoDevice);
    const uint64_t gen = c.abortGeneration[endpointSlot(ep)];

    uint32_t shortBy = 0;
    Fault f;
    if (takeFault(ep, f)) {
        switch (f.kind) {
        case FaultKind::Fail: return finish(TransferStatus::Failed);
        case FaultKind::Stall: return finish(TransferStatus::Stalled);
        case FaultKind::Unplug: dropConnections(); return finish(TransferStatus::NoDevice);
        case FaultKind::Short: shortBy = f.shortBy; break;
        case FaultKind::LateReply: break;  // register replies only
        case FaultKind::Delay: {
            const TransferStatus s = sitOutDelay(f, timeoutMs, [&](uint32_t ms, auto ready) {
                return waitFor(lk, c, ep, gen, ms, ready);
            });
            if (s != TransferStatus::Completed) return finish(s);
            break;
        }
        }
    }
    if (!data && setup.wLength) return finish(TransferStatus::Failed);

    constexpr uint8_t kTypeMask = 0x60, kVendorType = 0x40, kRecipientMask = 0x1F;
    const bool vendorToDevice = (setup.bmRequestType & (kTypeMask | kRecipientMask)) == kVendorType;
    const VendorRequest* r = vendorToDevice ? findRequest(setup.bRequest, in) : nullptr;
    if (r && cpuHeld_ && setup.bRequest != 0xA0) r = nullptr;  // no firmware runs to answer
    const bool accepted = r && setup.wLength >= r->minLength && setup.wLength <= r->maxLength;

    if (!in && shortBy) {
        // The data stage ended early: the firmware never sees the request.
        transferred = lessBy(setup.wLength, shortBy);
        return finish(TransferStatus::Completed);
    }
    uint32_t n = setup.wLength;
    if (in && shortBy && accepted) {
        // The answer is cut short on the bus: the host gets only what moved.
        std::vector<uint8_t> answer(setup.wLength);
        if (!(this->*(r->handler))(setup, answer.data(), n)) return finish(TransferStatus::Stalled);
        transferred = lessBy(n, shortBy);
        if (transferred) std::memcpy(data, answer.data(), transferred);
        return finish(TransferStatus::Completed);
    }
    if (!accepted || !(this->*(r->handler))(setup, data, n)) return finish(TransferStatus::Stalled);
    transferred = in ? lessBy(n, shortBy) : n;
    return finish(TransferStatus::Completed);
}

// A queued transfer follows the one before on the bus with no gap for the
// host: it costs its bytes at the bulk bandwidth.
void SimCard::Impl::chargeBus(BusCost cost, uint32_t bytes)
{
    if (cost == BusCost::RoundTrip) {
        busRemainderNs_ = 0;
        clock().chargeBusTransfer();
        return;
    }
    if (settings_.bulkBytesPerSecond == 0) return;
    constexpr uint64_t kNsPerSecond = 1000000000u;
    constexpr uint64_t kNsPerUs = 1000u;
    busRemainderNs_ += static_cast<uint64_t>(bytes) * kNsPerSecond / settings_.bulkBytesPerSecond;
    const uint64_t us = busRemainderNs_ / kNsPerUs;
    busRemainderNs_ %= kNsPerUs;
    if (us) clock().chargeBusTimeUs(us);
}

TransferStatus SimCard::Impl::transfer(ConnectionState& c, uint8_t endpoint, uint8_t* data, uint32_t length,
                                       uint32_t timeoutMs, uint32_t& transferred, BusCost cost,
                                       const uint64_t* unabortedSince)
{
    std::unique_lock<std::mutex> lk(mu_);
    return transferLocked(lk, c, endpoint, data, length, timeoutMs, transferred, cost, unabortedSince);
}

void SimCard::Impl::exchange(ConnectionState& c, quor::kit::ExchangeLeg& command, quor::kit::ExchangeLeg* reply,
                             BusCost commandCost, void (*commandTaken)(void*), void* context)
{
    std::unique_lock<std::mutex> lk(mu_);
    // Both legs are submitted together: an abort of either endpoint from
    // here on ends its leg, as it would end a queued transfer.
    const uint64_t commandSince = c.abortGeneration[endpointSlot(command.endpoint)];
    const uint64_t replySince = reply ? c.abortGeneration[endpointSlot(reply->endpoint)] : 0;
    command.status = transferLocked(lk, c, command.endpoint, command.data, command.length, command.timeoutMs,
                                    command.transferred, commandCost, &commandSince);
    commandTaken(context);
    if (!reply) return;
    reply->transferred = 0;
    reply->status = TransferStatus::Cancelled;
    if (command.status == TransferStatus::Completed && command.transferred == command.length)
        reply->status = transferLocked(lk, c, reply->endpoint, reply->data, reply->length, reply->timeoutMs,
                                       reply->transferred, BusCost::Queued, &replySince);
}

TransferStatus SimCard::Impl::transferLocked(std::unique_lock<std::mutex>& lk, ConnectionState& c, uint8_t endpoint,
                                             uint8_t* data, uint32_t length, uint32_t timeoutMs,
                                             uint32_t& transferred, BusCost cost, const uint64_t* unabortedSince)
{
    transferred = 0;
    if (unabortedSince && c.abortGeneration[endpointSlot(endpoint)] != *unabortedSince)
        return TransferStatus::Cancelled;
    static const SetupPacket kNoSetup{};
    auto finish = [&](TransferStatus s) {
        if (s != TransferStatus::NoDevice && s != TransferStatus::TimedOut && s != TransferStatus::Cancelled)
            chargeBus(cost, (endpoint & 0x80) ? transferred : length);  // what crossed the bus
        if (recording_) record(endpoint, false, kNoSetup, length, data, transferred, s);
        return s;
    };
    if (gone(c)) return finish(TransferStatus::NoDevice);
    const bool known = std::any_of(c.layout.begin(), c.layout.end(),
                                   [&](const EndpointSpec& e) { return e.address == endpoint; });
    if (!known) return finish(TransferStatus::Failed);
    bool& halted = halted_[endpointSlot(endpoint)];
    if (halted) return finish(TransferStatus::Stalled);
    const uint64_t gen = c.abortGeneration[endpointSlot(endpoint)];
    auto wait = [&](uint32_t ms, auto ready) { return waitFor(lk, c, endpoint, gen, ms, ready); };

    uint32_t shortBy = 0;
    uint32_t lateByMs = 0;
    Fault f;
    if (takeFault(endpoint, f)) {
        switch (f.kind) {
        case FaultKind::Fail: return finish(TransferStatus::Failed);
        case FaultKind::Stall: halted = true; return finish(TransferStatus::Stalled);
        case FaultKind::Unplug: dropConnections(); return finish(TransferStatus::NoDevice);
        case FaultKind::Short: shortBy = f.shortBy; break;
        case FaultKind::LateReply: lateByMs = f.delayMs; break;
        case FaultKind::Delay: {
            const TransferStatus s = sitOutDelay(f, timeoutMs, wait);
            if (s != TransferStatus::Completed) return finish(s);
            break;
        }
        }
    }
    if (!data && length) return finish(TransferStatus::Failed);

    switch (endpoint) {
    case kCommandEndpoint:
        transferred = lessBy(length, shortBy);
        registerCommand(data, transferred, lateByMs);
        return finish(TransferStatus::Completed);
    case kConfigEndpoint:
        transferred = lessBy(length, shortBy);
        streamChunk(data, transferred);
        finish(TransferStatus::Completed);
        if (transferred) lastChunkEndUs_ = clock().nowUs();
        return TransferStatus::Completed;
    case kReplyEndpoint: {
        const TransferStatus s = waitFor(
            lk, c, endpoint, gen, timeoutMs, [&] { return availableReplyBytes() > 0; },
            std::chrono::steady_clock::time_point::max(), &replyReleaseUs_);
        if (s != TransferStatus::Completed) return finish(s);
        // Packet by packet, as a host controller takes them: a short packet
        // ends the transfer; a packet longer than the room left ends it with
        // an overflow, the bytes that fit delivered and the rest of the
        // packet lost (the kernel's -EOVERFLOW, libusb's
        // LIBUSB_TRANSFER_OVERFLOW: "Packets and overflows" in libusb's
        // documentation). A full packet with room left takes the next one
        // only if the card has it now. Bytes a short fault keeps back are
        // lost.
        const size_t maxPacket = maxPacketOf(c, endpoint);
        // Only the last packet may be cut, so what arrives is one stretch.
        const size_t from = replyHead_;
        uint32_t moved = 0;
        TransferStatus result = TransferStatus::Completed;
        while (moved < length) {
            const size_t packet = nextReplyPacket(maxPacket);
            if (packet == 0) break;
            const uint32_t room = length - moved;
            replyHead_ += packet;
            if (packet > room) {
                moved = length;
                result = TransferStatus::Overflow;
                break;
            }
            moved += static_cast<uint32_t>(packet);
            if (packet < maxPacket) break;
        }
        transferred = lessBy(moved, shortBy);
        if (transferred) std::memcpy(data, &replies_[from], transferred);
        return finish(result);
    }
    case kInterruptEndpoint: {
        using std::chrono::steady_clock;
        const uint32_t everyMs = settings_.interruptEveryMs;
        const steady_clock::time_point due = everyMs ? timedInterruptDue(everyMs) : steady_clock::time_point::max();
        const TransferStatus s = waitFor(
            lk, c, endpoint, gen, timeoutMs, [&] { return !interrupts_.empty() || steady_clock::now() >= due; },
            due);
        if (s != TransferStatus::Completed) return finish(s);
        std::array<uint8_t, kInterruptMessageBytes> message{};
        if (!interrupts_.empty()) {
            message = interrupts_.front();
            interrupts_.pop_front();
        } else {
            // The timer's message: its running count, most significant byte first.
            lastTimedInterrupt_ = steady_clock::now();
            ++timedInterrupts_;
            for (size_t i = 0; i < kInterruptMessageBytes; ++i)
                message[i] = static_cast<uint8_t>(timedInterrupts_ >> (8 * (kInterruptMessageBytes - 1 - i)));
        }
        const uint32_t n = std::min<uint32_t>(length, kInterruptMessageBytes);
        transferred = lessBy(n, shortBy);
        if (transferred) std::memcpy(data, message.data(), transferred);
        return finish(length < kInterruptMessageBytes ? TransferStatus::Overflow : TransferStatus::Completed);
    }
    default:
        halted = true;
        return finish(TransferStatus::Stalled);
    }
}

std::chrono::steady_clock::time_point SimCard::Impl::timedInterruptDue(uint32_t everyMs) const
{
    // Every everyMs while the endpoint is read: the period runs on from the
    // last message, or starts afresh when nobody read for longer than that.
    const auto now = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(everyMs);
    const bool any = lastTimedInterrupt_ != std::chrono::steady_clock::time_point{};
    return (any && lastTimedInterrupt_ + period > now) ? lastTimedInterrupt_ + period : now + period;
}

void SimCard::Impl::abort(ConnectionState& c, uint8_t endpoint)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Endpoint 0 carries control transfers of both directions.
    if ((endpoint & 0x7F) == 0) {
        ++c.abortGeneration[endpointSlot(kControlOut)];
        ++c.abortGeneration[endpointSlot(kControlIn)];
    } else {
        ++c.abortGeneration[endpointSlot(endpoint)];
    }
    cv_.notify_all();
}

bool SimCard::Impl::clearHalt(const ConnectionState& c, uint8_t endpoint)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (gone(c)) return false;
    halted_[endpointSlot(endpoint)] = false;
    return true;
}

bool SimCard::Impl::clearHalts(const ConnectionState& c)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (gone(c)) return false;
    halted_.fill(false);
    return true;
}

}  // namespace cardsim
