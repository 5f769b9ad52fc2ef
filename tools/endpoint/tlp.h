// The configuration TLPs the emulated function exchanges with the system under
// test, as the BIOS hands them over: 32-bit words in host order, TLP byte 0 in
// bits 31..24 of word 0, so each word reads like a row of the PCI Express
// header diagrams.
//
// Deliberately independent of the BIOS's field code (kelbios/tlp_fields.h,
// not exported) and the simulated system under test's (cardsim/src/sut_tlp.h):
// the tool is a program on the BIOS's public interface, as a user's compliance
// program is, and a fault in one decoder must not hide in the others.
//
// Configuration request (3-word header; a write carries one data word):
//
//   word  bits    field
//   0     31..24  Fmt/Type (0x04 CfgRd0, 0x05 CfgRd1, 0x44 CfgWr0, 0x45 CfgWr1)
//   0     22..20  TC
//   0     13..12  Attr
//   0      9..0   Length in dwords (1 for every configuration request)
//   1     31..16  Requester ID
//   1     15..8   Tag
//   1      7..4   Last DW BE (0 for configuration requests)
//   1      3..0   First DW BE: bit b enables the byte at register offset + b
//   2     31..16  target ID: bus 31..24, device 23..19, function 18..16
//   2     11..8   extended register number
//   2      7..2   register number
//   3     31..0   write data: byte at register offset + 0 in bits 31..24
//
// Completion:
//
//   word  bits    field
//   0     31..24  Fmt/Type (0x0A Cpl without data, 0x4A CplD with data)
//   0     22..20  TC, 13..12 Attr (those of the request)
//   0      9..0   Length in dwords (1 for CplD, 0 for Cpl)
//   1     31..16  Completer ID
//   1     15..13  Completion status (0 success, 1 Unsupported Request)
//   1     12      BCM (0)
//   1     11..0   Byte count (4 for a configuration completion)
//   2     31..16  Requester ID
//   2     15..8   Tag
//   2      6..0   Lower address (register offset bits 6..0)
//   3     31..0   data of a CplD, packed like the write data
#ifndef KEL_ENDPOINT_TLP_H
#define KEL_ENDPOINT_TLP_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelendpoint::tlp {

constexpr size_t kWordBytes = 4;
constexpr size_t kHeader3Words = 3;
// What the BIOS delivers for every request: the 3-word header and one data word.
constexpr size_t kRequestBytes = 16;

// Fmt/Type codes (TLP byte 0).
constexpr uint8_t kCfgRd0 = 0x04;
constexpr uint8_t kCfgRd1 = 0x05;
constexpr uint8_t kCfgWr0 = 0x44;
constexpr uint8_t kCfgWr1 = 0x45;
constexpr uint8_t kCpl = 0x0A;
constexpr uint8_t kCplD = 0x4A;

// Word 0.
constexpr unsigned kFmtTypeShift = 24;
constexpr unsigned kTcShift = 20;
constexpr uint32_t kTcMask = 0x7;
constexpr unsigned kAttrShift = 12;
constexpr uint32_t kAttrMask = 0x3;
constexpr uint32_t kLengthMask = 0x3FF;
// Words 1 (request) and 2 (completion).
constexpr unsigned kIdShift = 16;
constexpr unsigned kTagShift = 8;
constexpr uint32_t kTagMask = 0xFF;
constexpr unsigned kLastBeShift = 4;
constexpr uint32_t kBeMask = 0xF;
// Word 2 of a request.
constexpr unsigned kExtRegisterShift = 8;
constexpr uint32_t kExtRegisterMask = 0xF;
constexpr uint32_t kRegisterMask = 0xFC;
// Word 1 of a completion.
constexpr unsigned kStatusShift = 13;
constexpr uint32_t kByteCountMask = 0xFFF;

// A target ID is bus 15..8, device 7..3, function 2..0.
constexpr uint16_t kFunctionMask = 0x0007;

constexpr uint32_t kConfigByteCount = 4;

enum class CompletionStatus : uint8_t {
    Success = 0,
    UnsupportedRequest = 1,
};

struct Request {
    uint8_t fmtType = 0;
    uint8_t tc = 0;
    uint8_t attr = 0;
    uint16_t length = 0;
    uint16_t requesterId = 0;
    uint8_t tag = 0;
    uint8_t firstBe = 0;
    uint8_t lastBe = 0;
    // Configuration requests only.
    uint16_t targetId = 0;
    uint16_t registerOffset = 0;  // byte offset of the dword, 0..0xFFC
    uint32_t data = 0;            // write data as a register value: offset + 0 in bits 7..0
    bool hasData = false;         // a data word was delivered
};

// Reads the header fields of any request and, for configuration requests,
// the target, register and data. Returns false, leaving `out` untouched,
// when fewer than the three header words are given.
bool decodeRequest(const uint32_t* words, size_t byteLength, Request& out);

bool isConfigRead(uint8_t fmtType);
bool isConfigWrite(uint8_t fmtType);
bool isType0(uint8_t fmtType);

struct Completion {
    std::array<uint32_t, 4> words{};
    uint32_t byteLength = 0;  // 12 for a Cpl, 16 for a CplD
};

// The completion of `request`. With `data` (a register value: offset + 0 in
// bits 7..0) it is a CplD, without it a Cpl.
Completion makeCompletion(const Request& request, uint16_t completerId, CompletionStatus status);
Completion makeCompletionWithData(const Request& request, uint16_t completerId, uint32_t data);

// Register value <-> data word: the byte at the lowest address travels first.
uint32_t registerValueFromDataWord(uint32_t word);
uint32_t dataWordFromRegisterValue(uint32_t value);

}  // namespace kelendpoint::tlp

#endif
