// Every vendor request code the card library sends to the card's firmware
// (recipient device, request type vendor). The one table of them.
#ifndef QUORUSB_VENDOR_REQUESTS_H
#define QUORUSB_VENDOR_REQUESTS_H

#include <cstdint>

namespace quor::vendor {

enum Request : uint8_t {
    kFirmwareLoad = 0xA0,      // out: microcontroller RAM load and CPU reset control
    kFirmwareVersion = 0xA1,   // in: running firmware's version, 4 bytes big-endian
    kEeprom = 0xA2,            // in/out: EEPROM read and write; serial number at 0xFC08
    kXdataByte = 0xA3,         // in/out: one byte of XDATA memory
    kFlashWriteStart = 0xAA,   // out: start of a flash write, 4 bytes
    kFlashData = 0xAB,         // in/out: flash data, read, or written in 2048-byte blocks
    kI2c = 0xAD,               // in/out: I2C write and read
    kDataByte = 0xAE,          // in/out: one byte of DATA memory
    kLoadFpgaData = 0xAF,      // out: the data of loadFpga type 0
    kDisplay = 0xB1,           // out: display text
    kIdCodeCount = 0xB3,       // in: number of device ID codes
    kIdCodes = 0xB4,           // in: device ID codes
    kPromErase = 0xB5,         // out: start erasing a PROM; in: erase status
    kPromProgramEnd = 0xB6,    // out: end of the PROM data stream
    kCpld = 0xB7,              // in/out: CPLD registers
    kSfrBlock = 0xB8,          // in/out: SFR block; FPGA done pin; board-variant bit
    kRefClocks = 0xB9,         // out: reference clocks
    kI2cWriteRead = 0xBA,      // in: I2C write-then-read
};

// SFR block: 10 bytes.
constexpr uint32_t kSfrBlockSize = 10;
constexpr uint32_t kSfrDonePinByte = 8;   // bit 7: the FPGA is configured
constexpr uint8_t kSfrDonePinBit = 7;
constexpr uint32_t kSfrBoardVariantByte = 0;  // bit 1: 0 on a Tarnwing board
constexpr uint8_t kSfrBoardVariantMask = 0x02;

// EEPROM: 64 KiB; the 16-byte serial number at 0xFC08.
constexpr uint32_t kEepromSize = 0x10000;
constexpr uint16_t kSerialNumberAddress = 0xFC08;
constexpr uint32_t kSerialNumberSize = 16;

// CPLD: four one-byte registers.
constexpr uint32_t kCpldRegisterCount = 4;

// The I2C status and board-revision port.
constexpr uint8_t kStatusI2cDevice = 0x27;
// Writing 0x01 selects the status byte (byte A) for the reads that follow.
constexpr uint8_t kStatusSelectA = 0x01;
// Status byte bits the gen3 configuration sequence watches.
constexpr uint8_t kStatusConfiguredBit = 0x01;  // the FPGA is configured
constexpr uint8_t kStatusSequenceBit = 0x04;    // follows the configuration sequence
constexpr uint8_t kStatusErrorBit = 0x08;       // configuration error flag

// CPLD register 0: bit 6 cleared puts the FPGA into configuration from the
// host; bit 5 set ends the configuration sequence.
constexpr uint8_t kCpldControlRegister = 0;
constexpr uint8_t kCpldHostConfigClearMask = 0xBF;
constexpr uint8_t kCpldConfigDoneBit = 0x20;

// Configuration PROMs: request 0xB5 out carries the PROM number, 0xB5 in
// reads the one-byte erase status, 0xB6 carries one zero byte.
constexpr uint8_t kPromEraseBusy = 1;
constexpr uint8_t kPromErased = 0;
constexpr uint8_t kPromProgramEndByte = 0;

// Display: 4 to 64 bytes of text.
constexpr uint32_t kDisplayMinBytes = 4;
constexpr uint32_t kDisplayMaxBytes = 64;

// Microcontroller: the CPU control and status register, written with the
// firmware-load request; 1 holds the 8051 in reset, 0 lets it run.
constexpr uint16_t kCpucsAddress = 0xE600;
constexpr uint8_t kCpucsHold = 1;
constexpr uint8_t kCpucsRun = 0;

// Flash: 32-bit addresses, low half in wValue, high half in wIndex. The
// write start carries the length as 4 bytes, big-endian; writes go in
// chunks of 2048 bytes. The firmware image lives at 0x4000.
constexpr uint32_t kFlashLengthBytes = 4;
constexpr uint32_t kFlashChunkSize = 2048;
constexpr uint32_t kFirmwareImageAddress = 0x4000;

}  // namespace quor::vendor

#endif
