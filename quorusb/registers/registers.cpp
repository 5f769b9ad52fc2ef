// FPGA register access: one command (and for reads one reply) per register.
// The commands of a run, and their replies, are in flight together, so that
// the card's bus does not wait for the host between them; what the card sees
// on each endpoint, and in which order, is what one register at a time gives.
#include "QuorUsb.h"
#include "device_internal.h"
#include "kit/connection.h"
#include "kit/endpoint_queue.h"
#include "kit/inline_ring.h"
#include "library_log.h"
#include "platform/clock.h"
#include "registers/register_command.h"
#include "registers/reply_drain.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

namespace regcmd = quor::regcmd;
using quor::kit::EndpointQueue;
using quor::kit::TransferStatus;

namespace {

// A transfer is slow from 21 ms on.
constexpr uint32_t kSlowTransferMs = 20;
// Registers of a run in flight at once. A handful already keeps the bus busy
// (a command is 8 or 12 bytes); the rest only bounds the command buffers.
constexpr uint32_t kRegistersInFlight = 16;
// The largest packet of a USB 2.0 bulk endpoint (high speed); a full-speed
// one has at most 64 bytes.
constexpr uint32_t kMaxReplyPacketBytes = 512;
// Reply reads in flight, and the packet replies are being split from.
constexpr uint32_t kReplyReadSlots = kRegistersInFlight + 1;

constexpr const char* kReadCommandSlow =
    "readFPGA:XferData,EP4OUT ***ERROR***, current time = %1dms  time taken = %d ms\n";
constexpr const char* kReadReplySlow = "readFPGA:XferData,EP2IN ***ERROR***, current time = %1dms  time taken = %d ms\n";
constexpr const char* kWriteCommandSlow =
    "writeFPGA:XferData,EP4OUT ***ERROR***, current time = %1dms  time taken = %d ms\n";

int32_t checkRun(const void* data, uint32_t count, uint32_t address)
{
    if (count == 0 || !data) return QUOR_ERR_PARAMETER;
    if (!regcmd::runFits(address, count)) return QUOR_ERR_PARAMETER;
    return QUOR_OK;
}

// A slow transfer leaves `slowLine` in the library log whether or not it
// succeeded.
void noteIfSlow(const char* slowLine, uint32_t start, uint32_t taken)
{
    if (taken > kSlowTransferMs) quor::libraryLogLine(slowLine, static_cast<int32_t>(start), static_cast<int>(taken));
}

// One transfer, timed. True when exactly `length` bytes moved; `moved` says
// how many did, whatever the outcome.
bool timedTransfer(UsbEndpoint* ep, void* buffer, uint32_t length, const char* slowLine, uint32_t& moved)
{
    const uint32_t start = quor::platform::tickMs();
    moved = length;
    const bool ok = ep->transfer(static_cast<uint8_t*>(buffer), moved);
    noteIfSlow(slowLine, start, quor::platform::tickMs() - start);
    return ok && moved == length;
}

// The reply bytes the card owes for what went to it, as transfers end: a
// command counts by the bytes that reached the card, whatever its transfer's
// outcome (a cancelled or timed-out transfer may have moved them all); a
// reply by what it took off the card (a reply ends with the packet that
// carried it, however short). A balance, not a count per command: after a
// command that never reached the card, the reply taken in its place is the
// next command's.
class ReplyBalance {
public:
    // `answerBytes`: what the card sends back once it has the whole command.
    void command(uint32_t moved, uint32_t length, uint32_t answerBytes)
    {
        if (moved == length) owed_ += answerBytes;
    }
    void reply(uint32_t moved)
    {
        owed_ -= (moved + regcmd::kReplyBytes - 1) / regcmd::kReplyBytes * regcmd::kReplyBytes;
    }

    // After a failure: the reply endpoint is to be cleared, of every answer
    // still owed however late it comes, before the next read.
    void leaveUnsettled(quor::kit::Connection& connection)
    {
        connection.markUnsettled(regcmd::kReplyEndpoint);
        if (owed_ > 0) connection.oweBytes(regcmd::kReplyEndpoint, static_cast<uint32_t>(owed_));
        owed_ = 0;
    }

private:
    int64_t owed_ = 0;
};

// Commands (and replies) of a run in flight together; their results are
// taken in the order a register at a time would have made them. A transfer's
// time runs from its submission, or from when the result before it was
// taken if that came later, to when its own result is taken: one that waits
// behind a slow one is not slow itself, as it was not when each waited for
// the one before, and time it spent on the bus while the host was busy
// submitting others still counts.
//
// A read run's replies come in the reply endpoint's packets, and how the
// card's FIFO puts replies queued together into packets is its own affair:
// a packet each, or several in one. Each read asks a whole packet (a buffer
// of the endpoint's maximum packet size never overflows, whatever the card
// puts in a packet: libusb's "Packets and overflows"), and its bytes are
// split into 4-byte replies, those beyond the one wanted now kept for the
// registers after it. Reads in flight never outnumber the replies still to
// come, so none waits for a reply that is not coming; one that a packed
// packet left without one is fed by a later command of the run, or ended
// once the run has all its replies.
class RegisterRun {
public:
    // `in` for a read run, with `packets`: room for kReplyReadSlots reads of
    // `readBytes` each (regcmd::kReplyBytes: each reply a read of its own).
    RegisterRun(quor::kit::Connection& connection, UsbEndpoint& out, UsbEndpoint* in = nullptr,
                uint8_t* packets = nullptr, uint32_t readBytes = regcmd::kReplyBytes)
        : connection_(connection), commands_(out), packets_(packets), readBytes_(readBytes)
    {
        if (in) replies_.emplace(*in);
    }

    // A run left with transfers whose results were never taken (it ended by
    // an exception) may have put commands on the card whose replies nobody
    // read: they must not be taken for a later read's.
    ~RegisterRun()
    {
        if (!commandOrder_.empty() || !readOrder_.empty()) abandon();
    }
    RegisterRun(const RegisterRun&) = delete;
    RegisterRun& operator=(const RegisterRun&) = delete;

    bool usable() const { return commands_.usable() && (!replies_ || replies_->usable()); }

    // `answerBytes`: what the card sends back once it has the whole command.
    void send(const void* command, uint32_t length, uint32_t answerBytes, const char* slowLine)
    {
        const uint32_t submittedAt = quor::platform::tickMs();
        // The queue only reads what it sends.
        commands_.submit(static_cast<uint8_t*>(const_cast<void*>(command)), length);
        commandOrder_.push_back({length, answerBytes, slowLine, submittedAt});
        if (!replies_) return;
        expectedBytes_ += answerBytes;
        while (readOrder_.size() < repliesToCome()) submitRead();
    }

    // True when the oldest command moved all its bytes.
    bool takeCommand()
    {
        const Command c = commandOrder_.front();
        commandOrder_.pop_front();
        uint32_t moved = 0;
        const TransferStatus status = commands_.waitOldest(moved);
        timeTaken(c.submittedAt, c.slowLine);
        balance_.command(moved, c.length, c.answerBytes);
        return status == TransferStatus::Completed && moved == c.length;
    }

    // The next reply, as the card sent it, into `reply`; true when it came
    // whole.
    bool takeReply(uint8_t (&reply)[regcmd::kReplyBytes])
    {
        uint32_t have = 0;
        while (have < regcmd::kReplyBytes) {
            if (unread_ == 0) {
                if (!takeRead()) return false;
                continue;
            }
            const uint32_t n = std::min(unread_, regcmd::kReplyBytes - have);
            std::memcpy(reply + have, packet_, n);
            packet_ += n;
            unread_ -= n;
            have += n;
        }
        return true;
    }

    // After the last reply: reads that a packed packet left without a reply
    // to wait for are ended, and bytes beyond the run's replies (in its last
    // packet, or in a read ended now) are no later read's.
    void finish()
    {
        bool beyond = unread_ != 0;
        if (!readOrder_.empty()) {
            replies_->cancel();
            while (!readOrder_.empty()) {
                readOrder_.pop_front();
                uint32_t moved = 0;
                replies_->waitOldest(moved);
                balance_.reply(moved);
                beyond = beyond || moved != 0;
            }
        }
        if (beyond) connection_.markUnsettled(regcmd::kReplyEndpoint);
    }

    // After a failure: ends every transfer still in flight, takes what each
    // moved all the same (a cancelled or timed-out transfer may have moved
    // all its bytes), and leaves the connection to clear the reply endpoint
    // of every answer the card may still send for this run before the next
    // read, however late it comes.
    void abandon()
    {
        if (replies_) replies_->cancel();
        commands_.cancel();
        uint32_t moved = 0;
        while (!commandOrder_.empty()) {
            const Command c = commandOrder_.front();
            commandOrder_.pop_front();
            commands_.waitOldest(moved);
            balance_.command(moved, c.length, c.answerBytes);
        }
        while (!readOrder_.empty()) {
            readOrder_.pop_front();
            replies_->waitOldest(moved);
            countRead(moved);
        }
        balance_.leaveUnsettled(connection_);
    }

private:
    struct Command {
        uint32_t length;
        uint32_t answerBytes;
        const char* slowLine;
        uint32_t submittedAt;
    };
    struct Read {
        uint8_t* buffer;
        uint32_t submittedAt;
    };

    // Replies the commands sent so far still owe, whole or in part.
    size_t repliesToCome() const
    {
        if (receivedBytes_ >= expectedBytes_) return 0;
        return static_cast<size_t>((expectedBytes_ - receivedBytes_ + regcmd::kReplyBytes - 1) / regcmd::kReplyBytes);
    }

    void submitRead()
    {
        uint8_t* buffer = packets_ + static_cast<size_t>(readsSubmitted_ % kReplyReadSlots) * readBytes_;
        const uint32_t submittedAt = quor::platform::tickMs();
        replies_->submit(buffer, readBytes_);
        readOrder_.push_back({buffer, submittedAt});
        ++readsSubmitted_;
    }

    // The oldest read's packet becomes the one replies are split from; true
    // when it brought what a read must.
    bool takeRead()
    {
        if (readOrder_.empty()) return false;
        const Read r = readOrder_.front();
        readOrder_.pop_front();
        uint32_t moved = 0;
        const TransferStatus status = replies_->waitOldest(moved);
        timeTaken(r.submittedAt, kReadReplySlow);
        countRead(moved);
        packet_ = r.buffer;
        unread_ = moved;
        // A reply ends with the packet that carried it, however short: a
        // packet that cut one (or brought none) fails the run.
        return status == TransferStatus::Completed && moved != 0 && moved % regcmd::kReplyBytes == 0;
    }

    void countRead(uint32_t moved)
    {
        receivedBytes_ += moved;
        balance_.reply(moved);
    }

    void timeTaken(uint32_t submittedAt, const char* slowLine)
    {
        const uint32_t now = quor::platform::tickMs();
        // Tick differences, not values, compare across the counter's wrap.
        const uint32_t start =
            anyTaken_ && static_cast<int32_t>(lastTaken_ - submittedAt) > 0 ? lastTaken_ : submittedAt;
        noteIfSlow(slowLine, start, now - start);
        lastTaken_ = now;
        anyTaken_ = true;
    }

    quor::kit::Connection& connection_;
    EndpointQueue commands_;
    std::optional<EndpointQueue> replies_;
    uint8_t* const packets_;
    const uint32_t readBytes_;
    quor::kit::InlineRing<Command, kRegistersInFlight> commandOrder_;
    quor::kit::InlineRing<Read, kRegistersInFlight> readOrder_;
    uint64_t readsSubmitted_ = 0;
    uint64_t expectedBytes_ = 0;
    uint64_t receivedBytes_ = 0;
    // The packet replies are split from: its bytes not yet taken.
    const uint8_t* packet_ = nullptr;
    uint32_t unread_ = 0;
    ReplyBalance balance_;
    uint32_t lastTaken_ = 0;
    bool anyTaken_ = false;
};

// Hands the count of registers the card took to the caller, whichever way
// the run ends.
struct TellOnReturn {
    uint32_t* written;
    const uint32_t& done;
    ~TellOnReturn()
    {
        if (written) *written = done;
    }
};

bool queueable(const UsbEndpoint* ep)
{
    return ep && EndpointQueue::madeByTheLibrary(*ep);
}

// One register: its command (and reply) in flight together as a run's are,
// without a run's queues, which cost a register at a time more than the
// bus does. Capture records come from runs, so this serves only while
// nothing is captured. The caller holds the exchange lock.
class SingleExchange {
public:
    SingleExchange(quor::kit::Connection& connection, const UsbEndpoint& out, void* command, uint32_t length,
                   const char* slowLine)
        : connection_(connection), slowLine_(slowLine)
    {
        command_.endpoint = out.address;
        command_.data = static_cast<uint8_t*>(command);
        command_.length = length;
        command_.timeoutMs = out.timeOut;
    }

    // Sends the command and, with `reply`, takes the reply into it: 0 when
    // every byte of both moved; otherwise 6 (8 when the backend could not
    // make its transfers), the reply endpoint left to be cleared of what the
    // card may still send.
    int32_t run(const UsbEndpoint* in, uint32_t* reply, uint32_t answerBytes)
    {
        try {
            return carry(in, reply, answerBytes) ? QUOR_OK : QUOR_ERR_TRANSFER;
        } catch (const std::bad_alloc&) {
            // The command may have gone before the backend ran out.
            connection_.markUnsettled(regcmd::kReplyEndpoint);
            return QUOR_ERR_NO_MEMORY;
        }
    }

private:
    bool carry(const UsbEndpoint* in, uint32_t* reply, uint32_t answerBytes)
    {
        quor::kit::ExchangeLeg replyLeg;
        if (reply) {
            replyLeg.endpoint = in->address;
            replyLeg.data = reinterpret_cast<uint8_t*>(reply);
            replyLeg.length = regcmd::kReplyBytes;
            replyLeg.timeoutMs = in->timeOut;
        }
        start_ = quor::platform::tickMs();
        connection_.exchange(command_, reply ? &replyLeg : nullptr, &SingleExchange::commandTaken, this);
        noteIfSlow(slowLine_, start_, commandTakenAt_ - start_);
        const bool commandWhole =
            command_.status == TransferStatus::Completed && command_.transferred == command_.length;
        bool whole = commandWhole;
        ReplyBalance balance;
        balance.command(command_.transferred, command_.length, answerBytes);
        if (reply) {
            if (commandWhole) noteIfSlow(kReadReplySlow, commandTakenAt_, quor::platform::tickMs() - commandTakenAt_);
            whole = whole && replyLeg.status == TransferStatus::Completed && replyLeg.transferred == regcmd::kReplyBytes;
            balance.reply(replyLeg.transferred);
        }
        if (!whole) balance.leaveUnsettled(connection_);
        return whole;
    }

    static void commandTaken(void* self)
    {
        static_cast<SingleExchange*>(self)->commandTakenAt_ = quor::platform::tickMs();
    }

    quor::kit::Connection& connection_;
    const char* slowLine_;
    quor::kit::ExchangeLeg command_;
    uint32_t start_ = 0;
    uint32_t commandTakenAt_ = 0;
};

// The size of each read of a run's replies: a whole packet of the reply
// endpoint, as its descriptor gives it.
uint32_t replyReadBytes(const UsbEndpoint& in)
{
    const uint32_t size = in.maxPacketSize;
    // No USB 2.0 bulk endpoint has a larger packet, and the run never has
    // more than 64 bytes of replies in flight: a descriptor claiming more
    // (or an odd size) is read in packets of the largest.
    if (size < regcmd::kReplyBytes || size > kMaxReplyPacketBytes || size % regcmd::kReplyBytes != 0)
        return kMaxReplyPacketBytes;
    return size;
}

// A run of register reads on the library's own endpoints: see RegisterRun.
// The caller holds the exchange lock, the reply endpoint settled. Not
// inlined: a single register's read keeps its small stack frame.
template <class Scope>
[[gnu::noinline]] int32_t readRun(quor::kit::Connection& connection, UsbEndpoint& out, UsbEndpoint& in,
                                  const Scope& scope, uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed)
{
    // A single register (while captured) keeps its reply's own 4-byte read.
    const uint32_t readBytes = count > 1 ? replyReadBytes(in) : regcmd::kReplyBytes;
    // Declared before the run, which may still hand them to transfers it
    // ends and waits for as it goes.
    uint32_t commands[kRegistersInFlight][regcmd::kReadCommandWords];
    uint8_t packets[kReplyReadSlots * kMaxReplyPacketBytes];
    try {
        RegisterRun run(connection, out, &in, packets, readBytes);
        if (!run.usable()) return QUOR_ERR_TRANSFER;
        uint32_t sent = 0;
        for (uint32_t done = 0; done < count; ++done) {
            for (; sent < count && sent - done < kRegistersInFlight; ++sent) {
                if (scope.closing()) break;
                uint32_t(&command)[regcmd::kReadCommandWords] = commands[sent % kRegistersInFlight];
                regcmd::packRead(command, fixed != 0, address);
                run.send(command, sizeof command, regcmd::kReplyBytes, kReadCommandSlow);
                if (!fixed) ++address;
            }
            if (sent == done) return QUOR_ERR_TRANSFER;  // closing, nothing in flight
            // A run that fails leaves the caller's words from the failing
            // one on as they were, whatever came in behind it.
            uint8_t reply[regcmd::kReplyBytes];
            if (!run.takeCommand() || !run.takeReply(reply)) {
                run.abandon();
                return QUOR_ERR_TRANSFER;
            }
            std::memcpy(&data[done], reply, sizeof reply);
            swapBigEndianWords(1, &data[done]);
        }
        run.finish();
        return QUOR_OK;
    } catch (const std::bad_alloc&) {
        return QUOR_ERR_NO_MEMORY;
    }
}

}  // namespace

int32_t CQuorUSBDevice::readFpga(uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed)
{
    if (int32_t check = checkRun(data, count, address)) return check;
    OperationScope scope(*this);
    if (!scope.admitted() || !isOpen()) return QUOR_ERR_NOT_OPEN;
    quor::kit::Connection& connection = *kitConnection();

    UsbEndpoint* out = quor::bulkEndpointAt(endpointList, regcmd::kCommandEndpointIndex, regcmd::kCommandEndpoint);
    UsbEndpoint* in = quor::bulkEndpointAt(endpointList, regcmd::kReplyEndpointIndex, regcmd::kReplyEndpoint);
    if (queueable(out) && queueable(in)) {
        if (scope.closing()) return QUOR_ERR_TRANSFER;
        // Commands and replies are one unit on the connection: another
        // holder's read cannot take these replies, nor this read another's.
        std::lock_guard<std::mutex> exchange(connection.exchangeLock());
        // A reply left over from an exchange that did not end whole would be
        // taken for this one's.
        if (connection.unsettled(regcmd::kReplyEndpoint) && !quor::drainReplies(connection, *in))
            return QUOR_ERR_TRANSFER;
        if (count == 1 && !quor::kit::Connection::capturing()) {
            uint32_t command[regcmd::kReadCommandWords];
            regcmd::packRead(command, fixed != 0, address);
            uint32_t reply = 0;
            SingleExchange single(connection, *out, command, sizeof command, kReadCommandSlow);
            if (int32_t result = single.run(in, &reply, regcmd::kReplyBytes)) return result;
            swapBigEndianWords(1, &reply);
            data[0] = reply;
            return QUOR_OK;
        }
        return readRun(connection, *out, *in, scope, data, count, address, fixed);
    }

    // A caller's endpoint object carries each transfer through its own
    // transfer(), one register at a time.
    for (uint32_t i = 0; i < count; ++i) {
        if (scope.closing()) return QUOR_ERR_TRANSFER;
        uint32_t command[regcmd::kReadCommandWords];
        regcmd::packRead(command, fixed != 0, address);

        out = quor::bulkEndpointAt(endpointList, regcmd::kCommandEndpointIndex, regcmd::kCommandEndpoint);
        if (!out) return QUOR_ERR_ENDPOINT;

        std::lock_guard<std::mutex> exchange(connection.exchangeLock());
        in = quor::bulkEndpointAt(endpointList, regcmd::kReplyEndpointIndex, regcmd::kReplyEndpoint);
        if (in && connection.unsettled(regcmd::kReplyEndpoint) && !quor::drainReplies(connection, *in))
            return QUOR_ERR_TRANSFER;

        uint32_t moved = 0;
        ReplyBalance balance;
        const bool sent = timedTransfer(out, command, sizeof command, kReadCommandSlow, moved);
        balance.command(moved, sizeof command, regcmd::kReplyBytes);
        if (!sent) {
            balance.leaveUnsettled(connection);
            return QUOR_ERR_TRANSFER;
        }

        if (!in) {
            // The command went out: its reply will come all the same.
            balance.leaveUnsettled(connection);
            return QUOR_ERR_ENDPOINT;
        }
        if (!timedTransfer(in, &data[i], regcmd::kReplyBytes, kReadReplySlow, moved)) {
            balance.reply(moved);
            balance.leaveUnsettled(connection);
            return QUOR_ERR_TRANSFER;
        }
        swapBigEndianWords(1, &data[i]);

        if (!fixed) ++address;
    }
    return QUOR_OK;
}

int32_t CQuorUSBDevice::writeFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed)
{
    return writeFpga(data, count, address, fixed, nullptr);
}

int32_t CQuorUSBDevice::writeFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed,
                                  uint32_t* written)
{
    uint32_t done = 0;
    const TellOnReturn tell{written, done};
    if (int32_t check = checkRun(data, count, address)) return check;
    OperationScope scope(*this);
    if (!scope.admitted() || !isOpen()) return QUOR_ERR_NOT_OPEN;
    quor::kit::Connection& connection = *kitConnection();

    UsbEndpoint* out = quor::bulkEndpointAt(endpointList, regcmd::kCommandEndpointIndex, regcmd::kCommandEndpoint);
    if (!out) return QUOR_ERR_ENDPOINT;
    if (queueable(out)) {
        if (scope.closing()) return QUOR_ERR_TRANSFER;
        // One run at a time on the command endpoint, and never between
        // another holder's read command and its reply.
        std::lock_guard<std::mutex> exchange(connection.exchangeLock());
        if (count == 1 && !quor::kit::Connection::capturing()) {
            uint32_t command[regcmd::kWriteCommandWords];
            regcmd::packWrite(command, fixed != 0, address, data[0]);
            SingleExchange single(connection, *out, command, sizeof command, kWriteCommandSlow);
            // A cut command is a malformed one the card may answer.
            if (int32_t result = single.run(nullptr, nullptr, 0)) return result;
            done = 1;
            return QUOR_OK;
        }
        // Declared before the run, which may still hand them to transfers it
        // ends and waits for as it goes.
        uint32_t commands[kRegistersInFlight][regcmd::kWriteCommandWords];
        try {
            RegisterRun run(connection, *out);
            if (!run.usable()) return QUOR_ERR_TRANSFER;
            uint32_t sent = 0;
            for (; done < count; ++done) {
                for (; sent < count && sent - done < kRegistersInFlight; ++sent) {
                    if (scope.closing()) break;
                    uint32_t(&command)[regcmd::kWriteCommandWords] = commands[sent % kRegistersInFlight];
                    regcmd::packWrite(command, fixed != 0, address, data[sent]);
                    run.send(command, sizeof command, 0, kWriteCommandSlow);
                    if (!fixed) ++address;
                }
                if (sent == done) return QUOR_ERR_TRANSFER;
                if (!run.takeCommand()) {
                    // A cut command is a malformed one the card may answer.
                    run.abandon();
                    return QUOR_ERR_TRANSFER;
                }
            }
            return QUOR_OK;
        } catch (const std::bad_alloc&) {
            return QUOR_ERR_NO_MEMORY;
        }
    }

    for (; done < count; ++done) {
        if (scope.closing()) return QUOR_ERR_TRANSFER;
        uint32_t command[regcmd::kWriteCommandWords];
        regcmd::packWrite(command, fixed != 0, address, data[done]);

        out = quor::bulkEndpointAt(endpointList, regcmd::kCommandEndpointIndex, regcmd::kCommandEndpoint);
        if (!out) return QUOR_ERR_ENDPOINT;
        std::lock_guard<std::mutex> exchange(connection.exchangeLock());
        uint32_t moved = 0;
        if (!timedTransfer(out, command, sizeof command, kWriteCommandSlow, moved)) {
            connection.markUnsettled(regcmd::kReplyEndpoint);
            return QUOR_ERR_TRANSFER;
        }

        if (!fixed) ++address;
    }
    return QUOR_OK;
}
