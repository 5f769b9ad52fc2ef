// FPGA register commands on bulk OUT endpoint 0x04, replies on bulk IN 0x82.
//
// Command word (32 bits, big-endian on the wire):
//   bit 31      1 = write, 0 = read
//   bit 30      fixed-address flag
//   bits 29..25 0
//   bits 24..0  register word address
//
// Read command, 8 bytes:   [0..3] command word  [4..7] word count (always 1)
// Read reply, 4 bytes:     [0..3] register value
// Write command, 12 bytes: [0..3] command word  [4..7] word count (always 1)
//                          [8..11] value
// All fields big-endian.
#ifndef QUORUSB_REGISTER_COMMAND_H
#define QUORUSB_REGISTER_COMMAND_H

#include "byte_order.h"

#include <cstdint>

namespace quor::regcmd {

constexpr uint32_t kWriteBit = 0x80000000u;
constexpr uint32_t kFixedAddressBit = 0x40000000u;
constexpr uint32_t kMaxAddress = 0x1FFFFFFu;
constexpr uint32_t kWordsPerCommand = 1;

constexpr uint32_t kCommandEndpoint = 0x04;
constexpr uint32_t kReplyEndpoint = 0x82;
constexpr uint32_t kCommandEndpointIndex = 2;  // position in endpointList
constexpr uint32_t kReplyEndpointIndex = 1;

constexpr uint32_t kReadCommandWords = 2;
constexpr uint32_t kWriteCommandWords = 3;
constexpr uint32_t kReplyBytes = 4;

// The range rule of a run of `count` registers from `address`: its last
// address, address + count - 1 (formed without wrap-around), is at most
// kMaxAddress. It holds for fixed-address runs too, so that a tool can refuse
// what the library would refuse before anything is sent.
inline bool runFits(uint32_t address, uint64_t count)
{
    return count != 0 && address + count - 1 <= kMaxAddress;
}

inline uint32_t commandWord(bool write, bool fixed, uint32_t address)
{
    return (write ? kWriteBit : 0u) | (fixed ? kFixedAddressBit : 0u) | (address & kMaxAddress);
}

// Fills `out` with the wire image of a read command.
inline void packRead(uint32_t (&out)[kReadCommandWords], bool fixed, uint32_t address)
{
    out[0] = commandWord(false, fixed, address);
    out[1] = kWordsPerCommand;
    swapBigEndianWords(kReadCommandWords, out);
}

// Fills `out` with the wire image of a write command.
inline void packWrite(uint32_t (&out)[kWriteCommandWords], bool fixed, uint32_t address, uint32_t value)
{
    out[0] = commandWord(true, fixed, address);
    out[1] = kWordsPerCommand;
    out[2] = value;
    swapBigEndianWords(kWriteCommandWords, out);
}

}  // namespace quor::regcmd

#endif
