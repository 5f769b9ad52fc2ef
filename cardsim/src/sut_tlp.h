// Configuration requests and completions as 32-bit TLP words, the form the
// card's mailbox holds them in: word 0 carries TLP bytes 0..3 with byte 0
// (Fmt and Type) in bits 31..24, word 1 bytes 4..7, and so on. A data dword
// follows the 3-word header in the same packing, so the configuration byte at
// the lowest address sits in bits 31..24.
//
// Deliberately a decoder of its own, not the BIOS's (kelbios/tlp_fields.h) or
// kel-endpoint's (tools/endpoint/tlp.h): the simulated system under test must
// read what the library really put in the mailbox, so a wrong bit in the
// library's packing shows as a wrong answer instead of cancelling out.
//
//   request    word 0   31..24 Fmt/Type   9..0 Length (dwords)
//              word 1   31..16 requester ID   15..8 tag   7..4 last BE   3..0 first BE
//              word 2   31..16 target ID   11..8 extended register number   7..2 register
//              word 3   data (CfgWr0 only)
//   completion word 0   31..24 Fmt/Type   9..0 Length
//              word 1   31..16 completer ID   15..13 status   12 BCM   11..0 byte count
//              word 2   31..16 requester ID   15..8 tag   6..0 lower address
//              word 3   data (CplD only)
#ifndef CARDSIM_SUT_TLP_H
#define CARDSIM_SUT_TLP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cardsim::tlp {

constexpr uint8_t kCfgRd0 = 0x04;
constexpr uint8_t kCfgWr0 = 0x44;
constexpr uint8_t kCpl = 0x0A;
constexpr uint8_t kCplD = 0x4A;
constexpr uint32_t kFmtData = 1u << 30;            // word 0: the packet carries data
constexpr uint32_t kFmtFourWordHeader = 1u << 29;  // word 0: 4-word header
constexpr size_t kHeaderWords = 3;
constexpr size_t kRequestWords = 4;  // the mailbox's request words; word 3 is 0 for a read
constexpr uint8_t kStatusSuccess = 0;
constexpr uint8_t kStatusUnsupported = 1;
constexpr uint32_t kLengthMask = 0x3FF;
constexpr uint32_t kByteCountMask = 0xFFF;
constexpr uint32_t kLowerAddressMask = 0x7F;

struct ConfigRequest {
    bool write = false;
    uint16_t requesterId = 0;
    uint8_t tag = 0;
    uint16_t targetId = 0;
    uint16_t offset = 0;      // byte offset in configuration space, 0..0xFFF; the low two bits are dropped
    uint8_t firstBe = 0xF;
    uint32_t data = 0;        // CfgWr0: the data dword as packed in the TLP
};

inline std::array<uint32_t, kRequestWords> encodeRequest(const ConfigRequest& r)
{
    constexpr uint32_t kLengthOne = 1;
    return {
        static_cast<uint32_t>(r.write ? kCfgWr0 : kCfgRd0) << 24 | kLengthOne,
        static_cast<uint32_t>(r.requesterId) << 16 | static_cast<uint32_t>(r.tag) << 8 | (r.firstBe & 0xFu),
        static_cast<uint32_t>(r.targetId) << 16 | (r.offset & 0xF00u) | (r.offset & 0xFCu),
        r.write ? r.data : 0u,
    };
}

// The tag of any request header (word 1 bits 15..8).
inline uint8_t requestTag(uint32_t word1) { return static_cast<uint8_t>(word1 >> 8); }

struct Completion {
    uint8_t fmtType = 0;
    uint32_t length = 0;
    uint16_t completerId = 0;
    uint8_t status = 0;
    uint32_t byteCount = 0;
    uint16_t requesterId = 0;
    uint8_t tag = 0;
    uint8_t lowerAddress = 0;
    bool hasDataWord = false;
    uint32_t data = 0;
};

// False when the words cannot hold a completion header.
inline bool decodeCompletion(const std::vector<uint32_t>& w, Completion& out)
{
    if (w.size() < kHeaderWords) return false;
    out.fmtType = static_cast<uint8_t>(w[0] >> 24);
    out.length = w[0] & kLengthMask;
    out.completerId = static_cast<uint16_t>(w[1] >> 16);
    out.status = static_cast<uint8_t>((w[1] >> 13) & 0x7u);
    out.byteCount = w[1] & kByteCountMask;
    out.requesterId = static_cast<uint16_t>(w[2] >> 16);
    out.tag = static_cast<uint8_t>(w[2] >> 8);
    out.lowerAddress = static_cast<uint8_t>(w[2] & kLowerAddressMask);
    out.hasDataWord = w.size() > kHeaderWords;
    out.data = out.hasDataWord ? w[kHeaderWords] : 0;
    return true;
}

// A data dword carries configuration bytes in address order; registers are
// little-endian, so the register value is the dword with its bytes reversed.
inline uint32_t swapBytes(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace cardsim::tlp

#endif
