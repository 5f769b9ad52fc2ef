// Header fields of a transaction-layer packet as the BIOS handles it: an
// array of 32-bit words in host order, each holding four packet bytes with
// packet byte 0 in bits 31..24 of word 0, as the PCI Express standard draws
// its headers.
//
//   word 0: 31 -, 30 data present, 29 4-word header, 28..24 type
//           (30..24 read as one 7-bit Fmt/Type code), 22..20 TC, 15 TD,
//           14 EP, 13..12 Attr, 9..0 length in dwords
//   requests and messages, word 1: 31..16 requester ID, 15..8 tag,
//           7..4 last DW BE, 3..0 first DW BE (messages: 7..0 message code)
//   configuration requests, word 2: 31..16 target ID, 11..8 extended
//           register number, 7..2 register number
//   completions, word 1: 31..16 completer ID, 15..13 status, 12 BCM,
//           11..0 byte count; word 2: 31..16 requester ID, 15..8 tag,
//           6..0 lower address
// Data dwords follow the header at word 3 (word 4 after a 4-word header).
//
// The simulated system under test (cardsim/src/sut_tlp.h) and kel-endpoint
// (tools/endpoint/tlp.h) decode the same words with code of their own on
// purpose: each checks the others, so none of them may use these.
#ifndef KELBIOS_TLP_FIELDS_H
#define KELBIOS_TLP_FIELDS_H

#include <cstdint>

namespace kelbios::tlp {

constexpr uint32_t kHeaderBytes = 12;      // the shortest header
constexpr uint32_t kConfigRequestType = 4;  // 4 and 5: configuration type 0 and 1
constexpr uint32_t kConfigRequestType1 = 5;
constexpr uint32_t kCompletionType = 10;    // Cpl and CplD (CplLk and CplDLk are 11)

inline uint32_t code(const uint32_t* w) { return (w[0] >> 24) & 0x7F; }
inline uint32_t fmt(const uint32_t* w) { return (w[0] >> 29) & 0x3; }
inline uint32_t type(const uint32_t* w) { return (w[0] >> 24) & 0x1F; }
inline bool hasData(const uint32_t* w) { return (w[0] >> 30) & 0x1; }
inline bool fourWordHeader(const uint32_t* w) { return (w[0] >> 29) & 0x1; }
inline uint32_t trafficClass(const uint32_t* w) { return (w[0] >> 20) & 0x7; }
inline uint32_t digest(const uint32_t* w) { return (w[0] >> 15) & 0x1; }
inline uint32_t poisoned(const uint32_t* w) { return (w[0] >> 14) & 0x1; }
inline uint32_t attributes(const uint32_t* w) { return (w[0] >> 12) & 0x3; }
inline uint32_t length(const uint32_t* w) { return w[0] & 0x3FF; }

inline uint32_t requesterId(const uint32_t* w) { return w[1] >> 16; }
inline uint32_t tag(const uint32_t* w) { return (w[1] >> 8) & 0xFF; }
inline uint32_t lastBe(const uint32_t* w) { return (w[1] >> 4) & 0xF; }
inline uint32_t firstBe(const uint32_t* w) { return w[1] & 0xF; }
inline uint32_t messageCode(const uint32_t* w) { return w[1] & 0xFF; }

inline uint32_t targetId(const uint32_t* w) { return w[2] >> 16; }
inline uint32_t extendedRegister(const uint32_t* w) { return (w[2] >> 8) & 0xF; }
inline uint32_t registerByte(const uint32_t* w) { return w[2] & 0xFC; }
inline uint32_t registerAddress(const uint32_t* w) { return w[2] & 0xFFC; }

inline uint32_t completerId(const uint32_t* w) { return w[1] >> 16; }
inline uint32_t completionStatus(const uint32_t* w) { return (w[1] >> 13) & 0x7; }
inline uint32_t byteCountModified(const uint32_t* w) { return (w[1] >> 12) & 0x1; }
inline uint32_t byteCount(const uint32_t* w) { return w[1] & 0xFFF; }
inline uint32_t completionRequesterId(const uint32_t* w) { return w[2] >> 16; }
inline uint32_t completionTag(const uint32_t* w) { return (w[2] >> 8) & 0xFF; }
inline uint32_t lowerAddress(const uint32_t* w) { return w[2] & 0x7F; }

inline uint32_t dataStartWord(const uint32_t* w) { return fourWordHeader(w) ? 4 : 3; }

}  // namespace kelbios::tlp

#endif
