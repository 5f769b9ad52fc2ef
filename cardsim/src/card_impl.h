// Inside the simulated card: its state and the transfer engine that the
// backend's connections drive. One mutex guards everything; transfers wait
// for data (register replies, interrupts) without holding it.
#ifndef CARDSIM_CARD_IMPL_H
#define CARDSIM_CARD_IMPL_H

#include "cardsim/sim_card.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cardsim {

using quor::kit::SetupPacket;
using quor::kit::TransferStatus;

constexpr size_t kEepromBytes = 65536;
constexpr size_t kXdataBytes = 65536;
constexpr size_t kDataBytes = 256;
constexpr size_t kSfrBytes = 10;
constexpr size_t kCpldRegisters = 4;
constexpr size_t kInterruptMessageBytes = 4;
constexpr uint32_t kSerialNumberAddress = 0xFC08;
constexpr size_t kSerialNumberBytes = 16;
// The flash: 1 MiB, erased (0xFF) at power-up; written in 2048-byte chunks.
constexpr size_t kFlashBytes = 1u << 20;
constexpr uint8_t kFlashErased = 0xFF;
constexpr uint32_t kFlashChunkBytes = 2048;
// Register replies the card holds before it refuses more reads.
constexpr size_t kMaxQueuedReplyBytes = 1u << 20;
// On the real clock a finite wait looks for an abort, an unplug or data this
// often.
constexpr uint32_t kRealWaitSliceMs = 2;

// Index of an endpoint address in per-endpoint tables.
inline unsigned endpointSlot(uint8_t ep) { return (ep & 0x0Fu) | ((ep & 0x80u) ? 0x10u : 0u); }
constexpr size_t kEndpointSlots = 32;

// What the card knows about one open connection (guarded by the card's mutex).
struct ConnectionState {
    uint64_t plugEpoch = 0;
    std::vector<EndpointSpec> layout;
    std::array<uint64_t, kEndpointSlots> abortGeneration{};
};

// A generic I2C device: a register pointer set by the first byte of a
// write, and 256 byte registers that the rest of a write fills and reads
// return, the pointer moving on by one per byte.
struct I2cDevice {
    uint8_t pointer = 0;
    std::array<uint8_t, 256> registers{};
    std::vector<std::vector<uint8_t>> writes;
};

// One configuration PROM as the card keeps it.
struct PromCells {
    std::vector<uint8_t> data;  // written since the last erase; the cells behind read erased
    unsigned erases = 0;
    unsigned statusReads = 0;   // erase-status reads since the last erase request
    bool erased = false;        // the last erase reported success
    bool ended = false;         // request 0xB6 closed the stream after the last erase
    uint64_t refusedBytes = 0;
};
constexpr size_t kPromBytes = 0x400000;

// What a transfer costs on the bus (cardsim/README.md, "Time"). A transfer
// given `unabortedSince` (an abort generation of its endpoint) ends Cancelled
// without reaching the card once the endpoint was aborted after it.
enum class BusCost {
    RoundTrip,  // nothing else in flight: one bus round trip
    Queued,     // behind other transfers in flight: its share of the bandwidth
};

class CARDSIM_LOCAL SimCard::Impl {
public:
    explicit Impl(unsigned index);

    // --- transfers (the backend's connections call these) ---
    TransferStatus control(ConnectionState& c, const SetupPacket& setup, uint8_t* data, uint32_t timeoutMs,
                           uint32_t& transferred);
    TransferStatus transfer(ConnectionState& c, uint8_t endpoint, uint8_t* data, uint32_t length,
                            uint32_t timeoutMs, uint32_t& transferred, BusCost cost = BusCost::RoundTrip,
                            const uint64_t* unabortedSince = nullptr);
    // A register command and, with `reply`, its reply: what transfer() does
    // for each in turn, under one hold of the lock (the reply's wait lets it
    // go), `commandTaken` called between them. The reply goes only when
    // every command byte went, behind it in the same batch.
    void exchange(ConnectionState& c, quor::kit::ExchangeLeg& command, quor::kit::ExchangeLeg* reply,
                  BusCost commandCost, void (*commandTaken)(void*), void* context);
    void abort(ConnectionState& c, uint8_t endpoint);
    // CLEAR_FEATURE(ENDPOINT_HALT) of one endpoint; false when the card is gone.
    bool clearHalt(const ConnectionState& c, uint8_t endpoint);
    // A port reset or SET_INTERFACE: every endpoint's halt is cleared.
    bool clearHalts(const ConnectionState& c);
    bool gone(const ConnectionState& c) const { return !plugged_ || c.plugEpoch != plugEpoch_; }

    // --- state changes (lock held) ---
    void powerUp();
    void configure(bool countIt);
    void unconfigure();
    void startStream();
    void dropConnections();
    bool donePinAtPoll(unsigned poll) const;
    std::array<uint8_t, kSfrBytes> sfrAsRead(bool pin) const;

    // --- vendor requests (vendor_requests.cpp) ---
    // Handlers return false to STALL. `length` is the data stage size; an IN
    // handler fills `data` and may lower `length` to the bytes it returns.
    using Handler = bool (Impl::*)(const SetupPacket&, uint8_t* data, uint32_t& length);
    struct VendorRequest {
        uint8_t code;
        bool in;
        uint32_t minLength;
        uint32_t maxLength;
        Handler handler;
    };
    static const VendorRequest* findRequest(uint8_t code, bool in);
    bool dataByteIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool dataByteOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool xdataByteIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool xdataByteOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool sfrIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool sfrOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool displayOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool i2cWrite(const SetupPacket&, uint8_t*, uint32_t&);
    bool i2cRead(const SetupPacket&, uint8_t*, uint32_t&);
    bool i2cWriteRead(const SetupPacket&, uint8_t*, uint32_t&);
    bool refClocksOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool eepromIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool eepromOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool cpldIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool cpldOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool idCountIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool idCodesIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool firmwareLoadOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool firmwareVersionIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool flashStartOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool flashChunkOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool flashIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool promEraseOut(const SetupPacket&, uint8_t*, uint32_t&);
    bool promEraseIn(const SetupPacket&, uint8_t*, uint32_t&);
    bool promEndOut(const SetupPacket&, uint8_t*, uint32_t&);
    uint8_t statusByteA();
    void restartConfiguration();
    bool loadFpgaDataOut(const SetupPacket&, uint8_t*, uint32_t&);
    I2cDevice& i2c(uint8_t device) { return i2c_[device]; }

    // --- endpoints' work ---
    // `lateByMs` > 0 holds the reply it makes (and every later one) that long.
    void registerCommand(const uint8_t* data, uint32_t length, uint32_t lateByMs = 0);
    void streamChunk(const uint8_t* data, uint32_t length);
    void promChunk(const uint8_t* data, uint32_t length);
    size_t replyBytes() const { return replies_.size() - replyHead_; }
    // What the host can take now: the replies before a held one.
    size_t availableReplyBytes();
    // The size of the next packet the card sends on 0x82 (0: none can go
    // yet), at most `maxPacket` bytes.
    size_t nextReplyPacket(size_t maxPacket);
    void dropReplies();

    // An infinite wait also looks at `ready` again at `wakeAt` (real time);
    // any wait looks again when the card's clock reaches `*changeAtUs` (0:
    // none), read afresh at every wake: a hold may begin while the wait
    // goes on.
    template <class Ready>
    TransferStatus waitFor(std::unique_lock<std::mutex>& lk, ConnectionState& c, uint8_t endpoint, uint64_t gen,
                           uint32_t timeoutMs, Ready ready,
                           std::chrono::steady_clock::time_point wakeAt = std::chrono::steady_clock::time_point::max(),
                           const uint64_t* changeAtUs = nullptr);
    // transfer() with the lock held; waits let it go.
    TransferStatus transferLocked(std::unique_lock<std::mutex>& lk, ConnectionState& c, uint8_t endpoint,
                                  uint8_t* data, uint32_t length, uint32_t timeoutMs, uint32_t& transferred,
                                  BusCost cost, const uint64_t* unabortedSince);
    // When the interrupt timer's next message is due for a read starting now.
    std::chrono::steady_clock::time_point timedInterruptDue(uint32_t everyMs) const;
    void chargeBus(BusCost cost, uint32_t bytes);
    bool takeFault(uint8_t endpoint, Fault& out);
    void record(uint8_t endpoint, bool control, const SetupPacket& setup, uint32_t requested, const uint8_t* data,
                uint32_t moved, TransferStatus status);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    const unsigned index_;  // which of the process's simulated cards
    SimSettings settings_;

    // USB face
    bool plugged_ = true;
    uint64_t plugEpoch_ = 1;
    std::vector<EndpointSpec> layout_;
    unsigned openConnections_ = 0;
    // Connections that hold the card now (opened since the last unplug): an
    // open while one does is refused as busy, as a second claim of a real
    // card's interface is.
    unsigned claims_ = 0;
    std::array<unsigned, kEndpointSlots> pending_{};
    // Bulk and interrupt endpoints that answered STALL: halted until the
    // host clears them (a USB 2.0 device's Halt feature, chapter 9.4.5):
    // every transfer fails Stalled until then, whatever the card holds.
    std::array<bool, kEndpointSlots> halted_{};
    // When the finite wait in progress on each endpoint ends (card clock); 0: none.
    std::array<uint64_t, kEndpointSlots> finiteWaitEndUs_{};
    // Nanoseconds of queued bus time not yet charged (the clock counts whole
    // microseconds); a round trip starts afresh.
    uint64_t busRemainderNs_ = 0;

    // records and faults
    // Off unless a test asks: a program left running on the simulated card
    // must keep flat memory and never pay for a record it cannot read.
    bool recording_ = false;
    std::vector<RecordedTransfer> records_;
    static constexpr size_t kMaxRecords = 1u << 20;
    struct PendingFault {
        Fault fault;
        unsigned remaining;
    };
    std::vector<PendingFault> faults_;

    // FPGA
    std::shared_ptr<FpgaDesign> design_;
    RegisterStore regs_;
    bool configured_ = false;
    unsigned protocolErrors_ = 0;
    std::vector<uint8_t> replies_;
    size_t replyHead_ = 0;
    // Where one read command's reply ends and the next one's begins in
    // replies_, for replies queued behind others (the last one ends with
    // replies_): a packet boundary unless the card packs replies queued
    // together. Those before replyEndsHead_ are sent. A lone reply, the
    // common case, adds nothing here; the list empties with replies_.
    std::vector<size_t> replyEnds_;
    size_t replyEndsHead_ = 0;
    // Replies from offset heldFrom_ on reach the host only from
    // replyReleaseUs_ on (card clock); 0: nothing held.
    size_t heldFrom_ = 0;
    uint64_t replyReleaseUs_ = 0;
    bool streamOpen_ = false;
    bool polledSinceChunk_ = false;
    uint64_t lastChunkEndUs_ = 0;
    uint64_t streamBytes_ = 0;
    unsigned streamsStarted_ = 0;
    unsigned configurations_ = 0;
    unsigned donePolls_ = 0;
    unsigned pollsSinceConfig_ = 0;

    // microcontroller
    bool cpuHeld_ = false;
    std::vector<uint8_t> xdata_;
    std::array<uint8_t, kDataBytes> data_{};
    std::array<uint8_t, kSfrBytes> sfr_{};
    std::string display_;
    std::vector<uint8_t> eeprom_;
    std::array<uint8_t, kCpldRegisters> cpld_{};
    uint32_t refClocks_ = 0;
    bool statusSelectsA_ = true;
    std::map<uint8_t, I2cDevice> i2c_;
    // the CPLD-controlled configuration: status-byte reads since the write
    // of CPLD register 0 that started the sequence (none started: false)
    bool configSequence_ = false;
    unsigned configStatusReads_ = 0;

    // configuration PROMs; the 0x08 stream fills promNumber_ while promStream_
    std::map<uint8_t, PromCells> proms_;
    bool promStream_ = false;
    bool promErased_ = false;  // an erase was requested since power-up
    uint8_t promNumber_ = 0;
    std::deque<std::array<uint8_t, kInterruptMessageBytes>> interrupts_;

    // flash, and the write the last 0xAA announced: the address its next
    // chunk must carry and the bytes still to come
    std::vector<uint8_t> flash_;
    uint32_t flashWriteNext_ = 0;
    uint32_t flashWriteLeft_ = 0;
    std::chrono::steady_clock::time_point lastTimedInterrupt_{};  // epoch: none yet
    uint32_t timedInterrupts_ = 0;
    std::vector<std::vector<uint8_t>> loadFpgaData_;  // data stages of 0xAF, in order
};

}  // namespace cardsim

#endif
