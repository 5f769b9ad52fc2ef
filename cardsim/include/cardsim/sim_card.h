// The simulated KEL card: one process-wide card that the "sim" backend
// carries transfers to, and the interface tests use to set it up, break it
// and look inside.
//
// The card keeps its state across close and open for the life of the
// process, as a powered card does; powerCycle() takes it back to power-up.
// All members are thread-safe except settings(), whose fields are read by
// transfers: change settings only while no transfer runs. The card decodes everything it receives on its
// own (register commands, vendor requests, the configuration stream), so a
// fault in the host library's encoders shows as a wrong answer here.
#ifndef CARDSIM_SIM_CARD_H
#define CARDSIM_SIM_CARD_H

#include "cardsim/export.h"
#include "cardsim/fpga_design.h"
#include "cardsim/sim_settings.h"
#include "kit/backend.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cardsim {

// Endpoint numbers by the card's function.
constexpr uint8_t kControlOut = 0x00;      // control transfers, host to card (recording and faults)
constexpr uint8_t kControlIn = 0x80;       // control transfers, card to host
constexpr uint8_t kReplyEndpoint = 0x82;   // bulk IN: FPGA register replies
constexpr uint8_t kCommandEndpoint = 0x04; // bulk OUT: FPGA register commands
constexpr uint8_t kInterruptEndpoint = 0x81;
constexpr uint8_t kConfigEndpoint = 0x08;  // bulk OUT: FPGA configuration stream

struct RecordedTransfer {
    uint8_t endpoint;              // control: 0x00 host-to-card, 0x80 card-to-host; else the endpoint address
    bool control;
    quor::kit::SetupPacket setup;  // control transfers only
    uint32_t requested;            // bytes asked for (data stage length / transfer length)
    std::vector<uint8_t> data;     // OUT: the bytes the card received; IN: the bytes the card returned
    quor::kit::TransferStatus status;
    uint64_t timeUs;               // clock().nowUs() when the transfer ended
};

// Stall: the endpoint answers STALL and stays halted until the host clears it
// (see halted()); on the control endpoint a STALL ends only that request.
// Unplug: the card is pulled out as the transfer arrives (it ends NoDevice,
// and so does everything after it, as after unplug()).
// LateReply (command endpoint 0x04 only): the card takes the command at once
// but the reply it makes, and every reply behind it, comes only delayMs
// later, as from a register that is slow to answer.
enum class FaultKind { Fail, Short, Delay, Stall, Unplug, LateReply };

struct Fault {
    uint8_t endpoint;        // as in RecordedTransfer (0x00/0x80 = control out/in)
    unsigned nth = 1;        // the nth transfer on that endpoint from now (1 = the next one)
    FaultKind kind = FaultKind::Fail;
    uint32_t shortBy = 1;    // Short: the card moves this many bytes fewer than asked (never below 0)
    uint32_t delayMs = 0;    // Delay: the transfer takes this long; beyond its time-out it ends TimedOut.
                             // LateReply: how long the replies are held
};

struct EndpointSpec {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
    uint8_t interval;
};

// 0x82 bulk IN 512, 0x04 bulk OUT 512, 0x81 interrupt IN 64 (interval 1),
// 0x08 bulk OUT 512, in this descriptor order.
CARDSIM_API std::vector<EndpointSpec> defaultEndpointLayout();

// What the simulated system under test has done so far (cardsim/README.md,
// "System under test").
struct SutStatus {
    std::string mode;                   // "enumerate", "script", "replay", "none"; empty until it starts
    bool started = false;               // the link came up with software mode on and it began
    bool done = false;                  // its work is over and its report is written
    unsigned requests = 0;              // requests sent to the card
    unsigned completions = 0;           // completions received for a request in flight
    unsigned timeouts = 0;              // requests given up on
    unsigned wrongCompletions = 0;      // enumerate: completions failing a check or arriving unasked;
                                        // replay: completions differing from the record, or arriving unasked
    std::vector<uint8_t> configSpace;   // enumerate, once done: the space as its final read saw it
    std::string report;                 // once done: the report text
};

// One configuration PROM (cardsim/README.md, "Configuration PROMs").
struct PromState {
    unsigned erases = 0;          // erase requests since power-up
    bool erased = false;          // the last erase reported success
    bool ended = false;           // request 0xB6 closed the stream after the last erase
    uint64_t refusedBytes = 0;    // stream bytes it did not take: before its erase had finished, or past 4 MiB
    std::vector<uint8_t> data;    // the bytes written since its last erase; the cells behind read 0xFF
};

class SimConnection;

class CARDSIM_API SimCard {
public:
    // Card 0, the one a process has unless QUORUSB_SIM_CARDS asks for more.
    static SimCard& instance();
    // Card `index` (0 = instance()); each has its own state, settings, serial
    // number and USB address, and is powered up at its first use. An index
    // of kMaxSimCards or more throws std::out_of_range. How many of them the
    // bus shows: instance().settings().cards.
    static SimCard& card(unsigned index);

    // Back to power-up: settings re-read (defaults + environment); all card
    // state, injected faults and records cleared; recording off; the default
    // endpoint layout and design; present and plugged. Connections that are
    // open stay usable (this is a reset of the model, not a USB event; use
    // unplug() for that).
    void powerCycle();

    SimSettings& settings();

    // --- records and faults ----------------------------------------------------
    // The transfers since power-up or clearTransfers(), oldest first; a card
    // that recorded over a million drops the oldest half.
    std::vector<RecordedTransfer> transfers() const;
    void clearTransfers();
    // Off at power-up: a test that reads transfers() switches it on.
    void setRecording(bool on);
    // Counts transfers on f.endpoint from now; when the nth arrives, the fault
    // replaces its normal outcome. One fault per transfer: the earliest
    // injected of those due wins, the others due at the same transfer lapse.
    void injectFault(const Fault& f);

    // --- presence ---------------------------------------------------------------
    // false: this card is not enumerated under any GUID (with one card:
    // deviceCount 0, open fails NotFound) and its open connections end as
    // after unplug(); true: the card is attached again (as after a replug;
    // old connections stay gone).
    void setPresent(bool present);
    // Pending and later transfers on this card's open connections end
    // NoDevice; the card is not enumerated until powerCycle() or
    // setPresent(true). An unplug releases the card for a new open.
    void unplug();
    // A different endpoint layout in the configuration descriptor, from the
    // next open on.
    void setEndpointLayout(const std::vector<EndpointSpec>& eps);
    unsigned openConnections() const;
    // A bulk or interrupt endpoint that answered STALL (a Stall fault, or an
    // endpoint the card does not serve) stays halted, failing every transfer
    // with Stalled, until the host clears it: CLEAR_FEATURE(ENDPOINT_HALT)
    // (the backend's resetPipe), a port reset, SET_INTERFACE, or the card
    // being attached or powered up again.
    bool halted(uint8_t endpoint) const;
    // Transfers now waiting on `endpoint` (interrupt or reply reads).
    unsigned pendingTransfers(uint8_t endpoint) const;
    // When the wait of limited length now in progress on `endpoint` (a
    // Delay fault, a transfer's own time-out) ends by itself (card clock,
    // microseconds), the card moving the clock on its own; 0 when none is.
    uint64_t finiteWaitEndUs(uint8_t endpoint) const;
    // When (card clock, microseconds) the card next changes by itself, with
    // no transfer from the host: replies held by a LateReply fault come
    // then. 0 when nothing is due. A model of the host that lets time pass
    // while a transfer waits in the card lets it pass only up to here.
    uint64_t nextChangeUs() const;

    // --- FPGA registers ------------------------------------------------------------
    // The stored word (not through the design's read hook). Address 0 is
    // FPGA_VERSION: setting it changes the version the host reads.
    uint32_t fpgaRegister(uint32_t address) const;
    void setFpgaRegister(uint32_t address, uint32_t value);
    // Malformed register commands the card saw and ignored.
    unsigned protocolErrors() const;
    // Reply bytes queued for the host on 0x82.
    size_t queuedReplyBytes() const;
    // Installs the design whose hooks serve register accesses from now on
    // (null: the plain design); its configured() hook runs at each later
    // configuration. The stored registers are kept. powerCycle() restores
    // the plain design.
    void setDesign(std::shared_ptr<FpgaDesign> design);
    // The system under test behind the card's link, brought up to the
    // card's present time first. Empty while another design than the card's
    // own is loaded.
    SutStatus systemUnderTest() const;

    // --- FPGA configuration ----------------------------------------------------------
    bool fpgaConfigured() const;
    // Configures (as a completed stream does: registers reset, FPGA_VERSION
    // from the settings) or unconfigures the FPGA at once.
    void setFpgaConfigured(bool configured);
    unsigned donePinPolls() const;      // 0xB8 card-to-host requests since power-up
    uint64_t streamBytes() const;       // bytes of the current (or last) configuration stream
    unsigned streamsStarted() const;    // configuration streams begun since power-up
    unsigned configurations() const;    // completed configurations since power-up

    // --- microcontroller peripherals ----------------------------------------------
    std::string displayText() const;    // the last text sent, as sent
    std::vector<uint8_t> eeprom(uint32_t address, uint32_t length) const;  // clipped to 64 KiB
    void setEeprom(uint32_t address, const std::vector<uint8_t>& bytes);   // clipped to 64 KiB
    // Every I2C write the device got while recording (its data stages, in order).
    std::vector<std::vector<uint8_t>> i2cWrites(uint8_t device) const;
    uint8_t cpldRegister(unsigned reg) const;  // reg 0..3; others read 0
    void setCpldRegister(unsigned reg, uint8_t value);
    uint8_t xdata(uint16_t address) const;
    void setXdata(uint16_t address, uint8_t value);
    // The microcontroller's 64 KiB memory (what 0xA0 and 0xA3 write), clipped
    // to 64 KiB; and whether its 8051 is held in reset (CPUCS bit 0).
    std::vector<uint8_t> microcontrollerMemory(uint32_t address, uint32_t length) const;
    void setMicrocontrollerMemory(uint32_t address, const std::vector<uint8_t>& bytes);
    bool cpuHeld() const;
    // The flash (1 MiB, 0xFF at power-up), clipped to its size.
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    void setFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    uint8_t dataByte(uint8_t address) const;
    void setDataByte(uint8_t address, uint8_t value);
    // The SFR block as the next host read would return it (without counting
    // as a poll).
    std::array<uint8_t, 10> sfrBlock() const;
    uint32_t refClocks() const;
    // A configuration PROM by its number.
    PromState prom(uint8_t number) const;
    // The data stage of every 0xAF host-to-card request since power-up made
    // while recording, in order (what the firmware does with them is not
    // modelled).
    std::vector<std::vector<uint8_t>> loadFpgaData() const;

    // --- interrupt endpoint ----------------------------------------------------------
    // Queues one 4-byte message (shorter input is padded with zero bytes,
    // longer input cut); a pending read on 0x81 takes it at once. With
    // settings().interruptEveryMs the card also sends messages of its own.
    void raiseInterrupt(const std::vector<uint8_t>& bytes);
    size_t queuedInterrupts() const;

    class Impl;

private:
    friend class SimConnection;
    friend class SimBackend;
    explicit SimCard(unsigned index);
    ~SimCard();
    SimCard(const SimCard&) = delete;
    SimCard& operator=(const SimCard&) = delete;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cardsim

#endif
