// FPGA register commands as the card receives them on bulk OUT 0x04, and the
// replies it sends on bulk IN 0x82. One command per transfer.
//
//   offset  size        field
//   0       4           command word, big-endian:
//                         bit 31      1 = write, 0 = read
//                         bit 30      1 = every word at the same address
//                         bits 29..25 0
//                         bits 24..0  first word address
//   4       4           word count, big-endian, at least 1
//   8       4 x count   the values, big-endian (writes only)
//
// A read command is exactly 8 bytes, a write exactly 8 + 4 x count. A read
// queues count reply words, big-endian, in address order.
//
// The card's own reading, kept apart from the library's encoder
// (quorusb/registers/register_command.h) on purpose: a fault in the encoder
// must reach the card as a wrong command, not be decoded away by shared code.
#ifndef CARDSIM_REGISTER_WIRE_H
#define CARDSIM_REGISTER_WIRE_H

#include <cstddef>
#include <cstdint>

namespace cardsim::wire {

constexpr uint32_t kWriteBit = 0x80000000u;
constexpr uint32_t kFixedAddressBit = 0x40000000u;
constexpr uint32_t kReservedBits = 0x3E000000u;
constexpr uint32_t kAddressBits = 0x01FFFFFFu;
constexpr size_t kHeaderBytes = 8;
constexpr size_t kWordBytes = 4;
// A larger read is treated as malformed: no reply buffer of the card holds it.
constexpr uint32_t kMaxReadWords = 65536;

inline uint32_t loadBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void storeBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct RegisterCommand {
    bool write = false;
    bool fixedAddress = false;
    uint32_t address = 0;
    uint32_t count = 0;
    const uint8_t* values = nullptr;  // write: count big-endian words inside the decoded bytes

    uint32_t addressOf(uint32_t i) const { return fixedAddress ? address : address + i; }
};

// False for a malformed command: too short, reserved bits set, count 0, a
// length that does not match the count, a read beyond kMaxReadWords, or an
// incrementing run past the last address.
inline bool decodeRegisterCommand(const uint8_t* bytes, size_t length, RegisterCommand& out)
{
    if (length < kHeaderBytes) return false;
    const uint32_t word = loadBe32(bytes);
    const uint32_t count = loadBe32(bytes + 4);
    if ((word & kReservedBits) != 0 || count == 0) return false;
    out.write = (word & kWriteBit) != 0;
    out.fixedAddress = (word & kFixedAddressBit) != 0;
    out.address = word & kAddressBits;
    out.count = count;
    if (out.write) {
        if ((length - kHeaderBytes) / kWordBytes != count || (length - kHeaderBytes) % kWordBytes != 0) return false;
        out.values = bytes + kHeaderBytes;
    } else {
        if (length != kHeaderBytes || count > kMaxReadWords) return false;
        out.values = nullptr;
    }
    if (!out.fixedAddress && static_cast<uint64_t>(out.address) + count - 1 > kAddressBits) return false;
    return true;
}

}  // namespace cardsim::wire

#endif
