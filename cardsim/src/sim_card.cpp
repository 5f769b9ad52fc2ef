// The card's state, its public test interface and the transfer engine.
#include "card_impl.h"
#include "gen3_design.h"

#include "sim_clock.h"
#include "register_wire.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace cardsim {

using quor::kit::kInfiniteTimeout;

std::vector<EndpointSpec> defaultEndpointLayout()
{
    return {
        {kReplyEndpoint, USB_ATTR_BULK, 512, 0},
        {kCommandEndpoint, USB_ATTR_BULK, 512, 0},
        {kInterruptEndpoint, USB_ATTR_INTERRUPT, 64, 1},
        {kConfigEndpoint, USB_ATTR_BULK, 512, 0},
    };
}

// ---------------------------------------------------------------------------
// Power-up and FPGA state

SimCard::Impl::Impl(unsigned index) : index_(index)
{
    powerUp();
}

namespace {

// Card n's serial number: the setting's with n added to the number its last
// digits (up to nine) make, keeping their width; a serial that does not end
// in a digit gets n appended.
std::string serialOfCard(const std::string& base, unsigned n)
{
    if (n == 0) return base;
    constexpr size_t kMaxDigits = 9;
    size_t start = base.size();
    while (start > 0 && base.size() - start < kMaxDigits && base[start - 1] >= '0' && base[start - 1] <= '9')
        --start;
    if (start == base.size()) return base + std::to_string(n);
    std::string sum = std::to_string(std::stoul(base.substr(start)) + n);
    const size_t width = base.size() - start;
    if (sum.size() < width) sum.insert(0, width - sum.size(), '0');
    return base.substr(0, start) + sum;
}

}  // namespace

void SimCard::Impl::powerUp()
{
    settings_ = SimSettings::fromEnvironment();
    settings_.serialNumber = serialOfCard(settings_.serialNumber, index_);
    plugged_ = true;
    halted_.fill(false);
    layout_ = defaultEndpointLayout();
    recording_ = false;
    records_.clear();
    faults_.clear();

    design_ = std::make_shared<Gen3Design>(settings_);
    regs_.clear();
    configured_ = false;
    protocolErrors_ = 0;
    dropReplies();
    busRemainderNs_ = 0;
    streamOpen_ = false;
    polledSinceChunk_ = false;
    lastChunkEndUs_ = 0;
    streamBytes_ = 0;
    streamsStarted_ = 0;
    configurations_ = 0;
    donePolls_ = 0;
    pollsSinceConfig_ = 0;
    if (settings_.fpgaConfiguredAtPowerUp) configure(false);

    cpuHeld_ = false;
    xdata_.assign(kXdataBytes, 0);
    data_.fill(0);
    sfr_ = settings_.sfrPowerUp;
    display_.clear();
    eeprom_.assign(kEepromBytes, settings_.eepromFill);
    for (size_t i = 0; i < kSerialNumberBytes; ++i)
        eeprom_[kSerialNumberAddress + i] =
            i < settings_.serialNumber.size() ? static_cast<uint8_t>(settings_.serialNumber[i]) : 0;
    cpld_ = settings_.cpldPowerUp;
    refClocks_ = settings_.refClocks;
    statusSelectsA_ = true;
    i2c_.clear();
    configSequence_ = false;
    configStatusReads_ = 0;
    proms_.clear();
    promStream_ = false;
    promErased_ = false;
    promNumber_ = 0;
    interrupts_.clear();
    flash_.assign(kFlashBytes, kFlashErased);
    flashWriteNext_ = 0;
    flashWriteLeft_ = 0;
    lastTimedInterrupt_ = {};
    timedInterrupts_ = 0;
    loadFpgaData_.clear();
}

void SimCard::Impl::configure(bool countIt)
{
    configured_ = true;
    regs_.clear();
    regs_.set(kFpgaVersionAddress, settings_.fpgaVersion);
    design_->configured(regs_);
    pollsSinceConfig_ = 0;
    if (countIt) ++configurations_;
}

void SimCard::Impl::unconfigure()
{
    configured_ = false;
    regs_.clear();
    dropReplies();
}

void SimCard::Impl::startStream()
{
    streamOpen_ = true;
    streamBytes_ = 0;
    ++streamsStarted_;
    unconfigure();
}

void SimCard::Impl::dropConnections()
{
    plugged_ = false;
    ++plugEpoch_;
    claims_ = 0;
    cv_.notify_all();
}

// The done pin as the `poll`-th poll after the last configuration sees it.
bool SimCard::Impl::donePinAtPoll(unsigned poll) const
{
    return configured_ && !settings_.donePinNever && poll >= std::max(1u, settings_.donePinRisesAtPoll);
}

std::array<uint8_t, kSfrBytes> SimCard::Impl::sfrAsRead(bool pin) const
{
    constexpr size_t kVariantByte = 0;
    constexpr uint8_t kVariantBit = 0x02;
    constexpr size_t kDonePinByte = 8;
    constexpr uint8_t kDonePinBit = 0x80;
    std::array<uint8_t, kSfrBytes> block = sfr_;
    block[kVariantByte] = static_cast<uint8_t>((block[kVariantByte] & ~kVariantBit) |
                                               (settings_.boardVariantBit ? kVariantBit : 0));
    block[kDonePinByte] = static_cast<uint8_t>((block[kDonePinByte] & ~kDonePinBit) | (pin ? kDonePinBit : 0));
    return block;
}

// ---------------------------------------------------------------------------
// Bulk endpoints' work

size_t SimCard::Impl::availableReplyBytes()
{
    if (replyReleaseUs_ != 0 && clock().nowUs() >= replyReleaseUs_) replyReleaseUs_ = 0;
    if (replyReleaseUs_ == 0) return replyBytes();
    return heldFrom_ > replyHead_ ? heldFrom_ - replyHead_ : 0;
}

size_t SimCard::Impl::nextReplyPacket(size_t maxPacket)
{
    size_t packet = availableReplyBytes();
    while (!replyEnds_.empty() && replyEnds_.front() <= replyHead_) replyEnds_.pop_front();
    // A hold starts at a reply's first byte, so what is available ends at a
    // reply's last.
    if (!settings_.packReplies && !replyEnds_.empty()) packet = std::min(packet, replyEnds_.front() - replyHead_);
    return std::min(packet, maxPacket);
}

void SimCard::Impl::dropReplies()
{
    replies_.clear();
    replyEnds_.clear();
    replyHead_ = 0;
    replyReleaseUs_ = 0;
}

void SimCard::Impl::registerCommand(const uint8_t* data, uint32_t length, uint32_t lateByMs)
{
    wire::RegisterCommand cmd;
    if (!data || !wire::decodeRegisterCommand(data, length, cmd)) {
        ++protocolErrors_;
        return;
    }
    if (cmd.write) {
        for (uint32_t i = 0; i < cmd.count; ++i)
            design_->write(regs_, cmd.addressOf(i), wire::loadBe32(cmd.values + i * wire::kWordBytes));
        return;
    }
    const size_t bytes = static_cast<size_t>(cmd.count) * wire::kWordBytes;
    if (replyBytes() + bytes > kMaxQueuedReplyBytes) {
        ++protocolErrors_;
        return;
    }
    if (replyHead_ == replies_.size()) {
        // Nothing left to take, so nothing is held behind the head either.
        dropReplies();
        heldFrom_ = 0;
    }
    const size_t at = replies_.size();
    replies_.resize(at + bytes);
    replyEnds_.push_back(at + bytes);
    for (uint32_t i = 0; i < cmd.count; ++i)
        wire::storeBe32(&replies_[at + i * wire::kWordBytes], design_->read(regs_, cmd.addressOf(i)));
    if (lateByMs) {
        // The FIFO keeps its order: what comes behind a held reply waits too.
        const uint64_t release = clock().nowUs() + static_cast<uint64_t>(lateByMs) * 1000u;
        if (availableReplyBytes() == replyBytes()) heldFrom_ = at;  // no hold yet
        if (release > replyReleaseUs_) replyReleaseUs_ = release;
    }
    cv_.notify_all();
}

// A configuration stream begins with the first bytes after power-up, after a
// done-pin poll, or after the endpoint was idle for streamIdleMs; it
// unconfigures the FPGA, which configures once fpgaStreamBytes have arrived.
// Bytes after that, in the same stream, are ignored.
void SimCard::Impl::streamChunk(const uint8_t* data, uint32_t length)
{
    if (length == 0) return;
    if (promStream_) {
        promChunk(data, length);
        return;
    }
    const uint64_t now = clock().nowUs();
    const uint64_t idleUs = static_cast<uint64_t>(settings_.streamIdleMs) * 1000u;
    const bool idle = now < lastChunkEndUs_ || now - lastChunkEndUs_ >= idleUs;
    if (!streamOpen_ || polledSinceChunk_ || idle) startStream();
    polledSinceChunk_ = false;
    streamBytes_ += length;
    if (!configured_ && streamBytes_ >= settings_.fpgaStreamBytes) configure(true);
}

// After an erase request the stream fills that PROM from its start, once the
// erase has reported success; bytes before that or past 4 MiB are refused.
void SimCard::Impl::promChunk(const uint8_t* data, uint32_t length)
{
    PromCells& prom = proms_[promNumber_];
    if (!prom.erased) {
        prom.refusedBytes += length;
        return;
    }
    const size_t take = std::min<size_t>(length, kPromBytes - prom.data.size());
    prom.data.insert(prom.data.end(), data, data + take);
    prom.refusedBytes += length - take;
}

// ---------------------------------------------------------------------------
// Transfer engine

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
                                      std::chrono::steady_clock::time_point wakeAt, uint64_t changeAtUs)
{
    const unsigned slot = endpointSlot(endpoint);
    quor::platform::Clock& clk = clock();
    // Milliseconds until `ready` may change by itself, rounded up; 0: never.
    auto untilChangeMs = [&]() -> uint32_t {
        const uint64_t now = clk.nowUs();
        if (changeAtUs == 0 || changeAtUs <= now) return 0;
        return static_cast<uint32_t>(std::min<uint64_t>((changeAtUs - now + 999) / 1000, UINT32_MAX - 1));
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
        if (const uint32_t ms = clk.isVirtual() ? 0 : untilChangeMs())
            wakeAt = std::min(wakeAt, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
        // On the virtual clock others move time: while a change is due,
        // look at the clock again every real millisecond.
        if (clk.isVirtual() && changeAtUs != 0)
            while (!cv_.wait_for(lk, std::chrono::milliseconds(1), settled)) {
            }
        else if (wakeAt == std::chrono::steady_clock::time_point::max()) cv_.wait(lk, settled);
        else
            while (!cv_.wait_until(lk, wakeAt, settled)) {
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
    transferred = 0;
    if (unabortedSince && c.abortGeneration[endpointSlot(endpoint)] != *unabortedSince)
        return TransferStatus::Cancelled;
    static const SetupPacket kNoSetup{};
    auto finish = [&](TransferStatus s) {
        if (s != TransferStatus::NoDevice && s != TransferStatus::TimedOut && s != TransferStatus::Cancelled)
            chargeBus(cost, (endpoint & 0x80) ? transferred : length);  // what crossed the bus
        record(endpoint, false, kNoSetup, length, data, transferred, s);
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
            std::chrono::steady_clock::time_point::max(), replyReleaseUs_);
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

// ---------------------------------------------------------------------------
// Public test interface

SimCard::SimCard(unsigned index) : impl_(std::make_unique<Impl>(index)) {}
SimCard::~SimCard() = default;

SimCard& SimCard::instance()
{
    // Never destroyed: connections and listener threads may outlive static
    // destruction.
    static SimCard* card = new SimCard(0);
    return *card;
}

SimCard& SimCard::card(unsigned index)
{
    if (index == 0) return instance();
    if (index >= kMaxSimCards) throw std::out_of_range("no simulated card " + std::to_string(index));
    // Made at first use (each holds its memories, about 1.2 MiB) and, like
    // card 0, never destroyed.
    static std::mutex mu;
    static std::array<SimCard*, kMaxSimCards> cards{};
    std::lock_guard<std::mutex> lk(mu);
    if (!cards[index]) cards[index] = new SimCard(index);
    return *cards[index];
}

void SimCard::powerCycle()
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->powerUp();
    impl_->cv_.notify_all();
}

SimSettings& SimCard::settings() { return impl_->settings_; }

std::vector<RecordedTransfer> SimCard::transfers() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->records_;
}

void SimCard::clearTransfers()
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->records_.clear();
}

void SimCard::setRecording(bool on)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->recording_ = on;
}

void SimCard::injectFault(const Fault& f)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->faults_.push_back({f, std::max(1u, f.nth)});
}

void SimCard::setPresent(bool present)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->settings_.present = present;
    // Attached again, the card is configured afresh, which clears halts.
    if (present) {
        impl_->plugged_ = true;
        impl_->halted_.fill(false);
    }
    else impl_->dropConnections();
}

void SimCard::unplug()
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->dropConnections();
}

void SimCard::setEndpointLayout(const std::vector<EndpointSpec>& eps)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->layout_ = eps;
}

unsigned SimCard::openConnections() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->openConnections_;
}

bool SimCard::halted(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->halted_[endpointSlot(endpoint)];
}

unsigned SimCard::pendingTransfers(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->pending_[endpointSlot(endpoint)];
}

uint64_t SimCard::finiteWaitEndUs(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->finiteWaitEndUs_[endpointSlot(endpoint)];
}

uint64_t SimCard::nextChangeUs() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->replyReleaseUs_;
}

uint32_t SimCard::fpgaRegister(uint32_t address) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->regs_.get(address & kFpgaAddressMask);
}

void SimCard::setFpgaRegister(uint32_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->regs_.set(address & kFpgaAddressMask, value);
}

unsigned SimCard::protocolErrors() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->protocolErrors_;
}

size_t SimCard::queuedReplyBytes() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->replyBytes();
}

void SimCard::setDesign(std::shared_ptr<FpgaDesign> design)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->design_ = design ? std::move(design) : std::make_shared<Gen3Design>(impl_->settings_);
}

SutStatus SimCard::systemUnderTest() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    auto* design = dynamic_cast<Gen3Design*>(impl_->design_.get());
    return design ? design->systemUnderTest(impl_->regs_) : SutStatus{};
}

bool SimCard::fpgaConfigured() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->configured_;
}

void SimCard::setFpgaConfigured(bool configured)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->streamOpen_ = false;
    if (configured) impl_->configure(true);
    else impl_->unconfigure();
}

unsigned SimCard::donePinPolls() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->donePolls_;
}

uint64_t SimCard::streamBytes() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->streamBytes_;
}

unsigned SimCard::streamsStarted() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->streamsStarted_;
}

unsigned SimCard::configurations() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->configurations_;
}

std::string SimCard::displayText() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->display_;
}

std::vector<uint8_t> SimCard::eeprom(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (address >= kEepromBytes) return {};
    const size_t end = std::min<size_t>(kEepromBytes, static_cast<size_t>(address) + length);
    return std::vector<uint8_t>(impl_->eeprom_.begin() + address, impl_->eeprom_.begin() + end);
}

void SimCard::setEeprom(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    for (size_t i = 0; i < bytes.size() && address + i < kEepromBytes; ++i) impl_->eeprom_[address + i] = bytes[i];
}

std::vector<std::vector<uint8_t>> SimCard::i2cWrites(uint8_t device) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    auto it = impl_->i2c_.find(device);
    return it == impl_->i2c_.end() ? std::vector<std::vector<uint8_t>>{} : it->second.writes;
}

uint8_t SimCard::cpldRegister(unsigned reg) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return reg < kCpldRegisters ? impl_->cpld_[reg] : 0;
}

void SimCard::setCpldRegister(unsigned reg, uint8_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (reg < kCpldRegisters) impl_->cpld_[reg] = value;
}

uint8_t SimCard::xdata(uint16_t address) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->xdata_[address];
}

void SimCard::setXdata(uint16_t address, uint8_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->xdata_[address] = value;
}

std::vector<uint8_t> SimCard::microcontrollerMemory(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (address >= kXdataBytes) return {};
    const size_t end = std::min<size_t>(kXdataBytes, static_cast<size_t>(address) + length);
    return std::vector<uint8_t>(impl_->xdata_.begin() + address, impl_->xdata_.begin() + end);
}

void SimCard::setMicrocontrollerMemory(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    for (size_t i = 0; i < bytes.size() && address + i < kXdataBytes; ++i) impl_->xdata_[address + i] = bytes[i];
}

bool SimCard::cpuHeld() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->cpuHeld_;
}

std::vector<uint8_t> SimCard::flash(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    if (address >= kFlashBytes) return {};
    const size_t end = std::min<size_t>(kFlashBytes, static_cast<size_t>(address) + length);
    return std::vector<uint8_t>(impl_->flash_.begin() + address, impl_->flash_.begin() + end);
}

void SimCard::setFlash(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    for (size_t i = 0; i < bytes.size() && address + i < kFlashBytes; ++i) impl_->flash_[address + i] = bytes[i];
}

uint8_t SimCard::dataByte(uint8_t address) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->data_[address];
}

void SimCard::setDataByte(uint8_t address, uint8_t value)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->data_[address] = value;
}

std::array<uint8_t, 10> SimCard::sfrBlock() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->sfrAsRead(impl_->donePinAtPoll(impl_->pollsSinceConfig_ + 1));
}

PromState SimCard::prom(uint8_t number) const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    PromState out;
    auto it = impl_->proms_.find(number);
    if (it == impl_->proms_.end()) return out;
    out.erases = it->second.erases;
    out.erased = it->second.erased;
    out.ended = it->second.ended;
    out.refusedBytes = it->second.refusedBytes;
    out.data = it->second.data;
    return out;
}

uint32_t SimCard::refClocks() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->refClocks_;
}

void SimCard::raiseInterrupt(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    std::array<uint8_t, kInterruptMessageBytes> message{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), message.size()), message.begin());
    impl_->interrupts_.push_back(message);
    impl_->cv_.notify_all();
}

std::vector<std::vector<uint8_t>> SimCard::loadFpgaData() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->loadFpgaData_;
}

size_t SimCard::queuedInterrupts() const
{
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->interrupts_.size();
}

}  // namespace cardsim
