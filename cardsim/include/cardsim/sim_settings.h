// Every setting of the simulated card, in one place.
//
// SimCard::powerCycle() (and the first use of the card) starts from the
// defaults below and then reads the QUORUSB_SIM_* environment variables named
// beside each field; a variable that is unset or does not parse leaves the
// default. cardsim/README.md lists them all.
//
// The live settings are SimCard::instance().settings(). Fields marked
// "power-up" only seed the card's state at powerCycle(), which re-reads all
// settings first; to start a test from other power-up state, set the
// environment variable before powerCycle() or use the SimCard setters
// (setFpgaConfigured, setCpldRegister, setEeprom, ...). Every other field is
// read at the moment the card needs it. Change settings only while no
// transfer is running.
#ifndef CARDSIM_SIM_SETTINGS_H
#define CARDSIM_SIM_SETTINGS_H

#include "cardsim/export.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace cardsim {

// The most simulated cards one process can have (QUORUSB_SIM_CARDS).
constexpr unsigned kMaxSimCards = 16;

struct CARDSIM_API SimSettings {
    // --- USB face -----------------------------------------------------------
    // A card is attached (QUORUSB_SIM_PRESENT, 0/1). Read at each enumeration.
    bool present = true;
    // How many simulated cards the bus carries (QUORUSB_SIM_CARDS, 1 to
    // kMaxSimCards; anything else is refused with a warning and gives 1).
    // Card 0's setting counts, read at each enumeration; card n is
    // SimCard::card(n), with serial number `serialNumber` plus n and USB
    // address 2 + n.
    unsigned cards = 1;
    // Another program holds the card (QUORUSB_SIM_HELD_ELSEWHERE, 0/1): it is
    // listed, but every open fails as busy. Read at each open.
    bool heldElsewhere = false;
    // Serial number (QUORUSB_SIM_SERIAL): the USB serial string (read at open)
    // and, power-up, the 16 bytes at EEPROM 0xFC08 (shorter texts are padded
    // with zero bytes, longer ones cut to 16).
    std::string serialNumber = "KELSIM0000000001";
    std::string manufacturer = "Quor";
    std::string product = "KEL card";

    // --- USB bus timing -------------------------------------------------------
    // A transfer the host submits while none of its queue is in flight costs
    // one bus round trip on the platform clock (chargeBusTransfer: 125 us on
    // the virtual clock by default), as every other transfer does. One queued
    // behind others costs only its bytes at this bulk bandwidth, in bytes per
    // second (QUORUSB_SIM_BULK_BANDWIDTH, decimal; 0: no cost).
    uint32_t bulkBytesPerSecond = 40000000u;
    // Register replies queued together go to the host in one packet on
    // 0x82, up to its maximum packet size, as a FIFO that commits whatever
    // it holds may send them (QUORUSB_SIM_PACK_REPLIES, 0/1); off, each read
    // command's reply is a packet of its own. Read at each read of 0x82.
    bool packReplies = false;

    // --- FPGA -----------------------------------------------------------------
    // FPGA_VERSION of the design a completed configuration loads
    // (QUORUSB_SIM_FPGA_VERSION, hex). Default: major 3, minor 7, exerciser
    // design (bits 15..12 = 1), image type 5.
    uint32_t fpgaVersion = 0x03071005u;
    // Power-up: the FPGA is configured when the card powers up
    // (QUORUSB_SIM_FPGA_CONFIGURED, 0/1).
    bool fpgaConfiguredAtPowerUp = false;
    // Bytes of one configuration stream after which the FPGA is configured
    // (QUORUSB_SIM_FPGA_STREAM_BYTES, decimal). The gen3 image size.
    uint32_t fpgaStreamBytes = 21465258u;
    // Idle time on the configuration endpoint that ends a stream
    // (QUORUSB_SIM_STREAM_IDLE_MS, decimal).
    uint32_t streamIdleMs = 500;
    // The done pin reads high from the n-th done-pin poll after the FPGA
    // configured, n >= 1 (QUORUSB_SIM_DONE_PIN_POLL, decimal).
    unsigned donePinRisesAtPoll = 1;
    // The done pin never reads high (QUORUSB_SIM_DONE_PIN_NEVER, 0/1).
    bool donePinNever = false;

    // --- PCI Express link and the system under test ---------------------------
    // Link training takes this long from the start command until the link is
    // up (QUORUSB_SIM_LINK_TRAINING_MS, decimal).
    uint32_t linkTrainingMs = 100;
    // The system under test is powered; unpowered, the link never comes up
    // (QUORUSB_SIM_SUT_POWERED, 0/1).
    bool sutPowered = true;
    // What the system under test supports: speed code 1 (2.5 GT/s), 2 (5.0
    // GT/s) or 3 (8.0 GT/s) and lanes (QUORUSB_SIM_SUT_SPEED, QUORUSB_SIM_SUT_WIDTH).
    // The link trains to the lower of these and what the card was programmed for.
    uint32_t sutMaxSpeed = 3;
    uint32_t sutMaxWidth = 16;
    // LINK_SPEED reports the trained speed in bits 23..21; off, none of them
    // is set (a design that does not report it).
    bool reportCurrentSpeed = true;

    // --- configuration-request mailbox ------------------------------------------
    // A completion the host triggers leaves the card this long after the
    // trigger; until then CFG_ACCESS_CONTROL bit 1 reads 1
    // (QUORUSB_SIM_COMPLETION_SEND_US, decimal). The default is shorter than
    // one bus transfer, so the host's next read already finds it gone.
    uint32_t completionSendUs = 2;
    // Completions are never sent: bit 1 stays 1 and the request stays waiting
    // (QUORUSB_SIM_COMPLETION_NEVER_SENT, 0/1).
    bool completionNeverSent = false;

    // --- the system under test's configuration requests -------------------------
    // What the system under test does once the link is up and software mode
    // is on (QUORUSB_SIM_SUT): "enumerate" (enumerates function 01:00.0 as
    // firmware and an OS do), "script:FILE" (sends the requests listed in
    // FILE), "replay:FILE" (sends the requests of a kel-endpoint record and
    // compares the completions with the recorded ones) or "none" (sends
    // nothing). Read when it starts.
    std::string sut = "enumerate";
    // File the system under test writes its report to when its work is done
    // (QUORUSB_SIM_SUT_REPORT); empty: no file.
    std::string sutReport;
    // How long it waits for the completion of a request before it gives up
    // and goes on (QUORUSB_SIM_SUT_TIMEOUT_MS, decimal).
    uint32_t sutCompletionTimeoutMs = 50;
    // A replay on the real clock keeps the recorded gaps between requests
    // (QUORUSB_SIM_SUT_REPLAY_GAPS, 0/1); off, each request goes as soon as
    // the completion for the one before has come. On the virtual clock the
    // gaps are always kept: they cost no real time there.
    bool sutReplayKeepsGaps = false;

    // --- microcontroller ------------------------------------------------------
    // The running firmware's version word, sent most significant byte first
    // by request 0xA1 (QUORUSB_SIM_FIRMWARE_VERSION, hex).
    uint32_t firmwareVersion = 0x01000000u;
    // Bit 1 of SFR byte 0: 0 on a Tarnwing board, 1 on every other board
    // (QUORUSB_SIM_BOARD_VARIANT_BIT, 0/1).
    bool boardVariantBit = true;
    // Power-up: the other SFR bits (byte 8 bit 7 and byte 0 bit 1 are always
    // the done pin and the board-variant bit).
    std::array<uint8_t, 10> sfrPowerUp{};
    // The two bytes of the status and board-revision port, I2C device 0x27:
    // byte A after writing 0x01, byte B after writing 0x00
    // (QUORUSB_SIM_I2C_STATUS_A / _B, hex). Bits 7..6 of A and of B are the
    // board revision's bits 1..0 and 3..2. Bits 3, 2 and 0 of A are the
    // configuration wiring's (error flag, sequence, FPGA configured); the
    // setting's own bits there are not used. Default: revision 1.
    uint8_t statusByteA = 0x40;
    uint8_t statusByteB = 0x00;
    // The n-th status-byte read of each configuration sequence (counted from
    // the write of CPLD register 0 that starts it) reads its bits 3, 2 and 0
    // inverted, as a glitch on the status lines would; 0 = never
    // (QUORUSB_SIM_STATUS_GLITCH_READ, decimal). The host's sequence reads
    // the error flag at read 1, bit 2 at reads 2 to 5, bit 0 at read 6.
    unsigned statusGlitchAtRead = 0;

    // --- configuration PROMs ------------------------------------------------------
    // An erase reads status 1 (erasing) until the n-th status read after the
    // erase request, which reads the final status; n >= 1
    // (QUORUSB_SIM_PROM_ERASE_POLLS, decimal).
    unsigned promErasePolls = 3;
    // The final erase status: 0 erased, any other value a failed erase; 1 is
    // an erase that never ends (QUORUSB_SIM_PROM_ERASE_STATUS, decimal).
    uint8_t promEraseStatus = 0;
    // Device ID codes, each sent most significant byte first; the count is
    // their number (QUORUSB_SIM_ID_CODES, comma-separated hex words; empty
    // text for none).
    std::vector<uint32_t> idCodes{0x0AB1C0DDu};
    // Power-up: the reference-clock setting (QUORUSB_SIM_REF_CLOCKS, hex).
    uint32_t refClocks = 0;
    // Power-up: the four CPLD registers.
    std::array<uint8_t, 4> cpldPowerUp{0x40, 0x00, 0x00, 0x00};
    // Power-up: the byte every EEPROM cell holds outside the serial number.
    uint8_t eepromFill = 0xFF;

    // --- interrupt endpoint ---------------------------------------------------
    // Every this many ms of real time while 0x81 is read, the card sends one
    // 4-byte message, its running count most significant byte first
    // (QUORUSB_SIM_INTERRUPT_MS, decimal); 0: only raiseInterrupt sends.
    uint32_t interruptEveryMs = 0;

    // The defaults above, then the environment.
    static SimSettings fromEnvironment();
};

}  // namespace cardsim

#endif
