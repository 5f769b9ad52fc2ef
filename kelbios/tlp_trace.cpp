/*
 * Writes packets as text lines to a stream, joining a configuration request with its completion
 * where it can. traceTlp is the entry: it holds back a one-dword configuration request in the
 * module state, and the next packet decides whether both become one short line or the request is
 * printed by itself through printTlp. Packets must therefore be passed in the order in which they
 * crossed the link. printTlpData serves both forms of line.
 */
#include "tlp_trace.h"

#include "hex_text.h"
#include "module_state.h"
#include "tlp_fields.h"

#include <algorithm>
#include <cstring>

namespace kelbios {

namespace {

// Selects which header fields printTlp decodes, since words 1 and 2 mean different things in
// requests, messages and completions.
enum class Kind { None, Request32, Request64, Config, Message, Completion };

struct PacketKind {
    const char* mnemonic;  // six characters
    Kind kind;
};

// Maps the 7-bit Fmt/Type code, so a first word of 0x44000001 gives 0x44, CfgWr0. Messages take
// ranges because their low three type bits hold the routing. An unlisted code returns a null
// mnemonic, which callers must test.
PacketKind kindOf(uint32_t code)
{
    if (code >= 0x30 && code <= 0x37) return {"Msg   ", Kind::Message};
    if (code >= 0x70 && code <= 0x77) return {"MsgD  ", Kind::Message};
    switch (code) {
    case 0x00: return {"MRd32 ", Kind::Request32};
    case 0x01: return {"MRd32L", Kind::Request32};
    case 0x02: return {"IORd  ", Kind::Request32};
    case 0x04: return {"CfgRd0", Kind::Config};
    case 0x05: return {"CfgRd1", Kind::Config};
    case 0x0A: return {"Cpl   ", Kind::Completion};
    case 0x0B: return {"CplLk ", Kind::Completion};
    case 0x20: return {"MRd64 ", Kind::Request64};
    case 0x21: return {"MRd64L", Kind::Request64};
    case 0x40: return {"MWr32 ", Kind::Request32};
    case 0x42: return {"IOWr  ", Kind::Request32};
    case 0x44: return {"CfgWr0", Kind::Config};
    case 0x45: return {"CfgWr1", Kind::Config};
    case 0x4A: return {"CplD  ", Kind::Completion};
    case 0x4B: return {"CplDLk", Kind::Completion};
    case 0x60: return {"MWr64 ", Kind::Request64};
    default: return {nullptr, Kind::None};
    }
}

// Word `index` lies wholly within the `available` bytes.
bool has(uint32_t available, uint32_t index) { return (index + 1) * 4 <= available; }

// A dword the caller's bytes do not hold.
constexpr const char* kMissingDword = "........";

}  // namespace

// Prints the data dwords, if the header announces them. `available` is the number of bytes that
// may be read from `w`, and dwords past it appear as dots. `maskSource` is the request whose byte
// enables apply, or null to show every byte.
void printTlpData(std::FILE* out, const uint32_t* w, uint32_t available, const uint32_t* maskSource)
{
    if (!tlp::hasData(w)) return;
    std::fputs(" data=", out);
    const uint32_t start = tlp::dataStartWord(w);
    const uint32_t count = tlp::length(w);
    for (uint32_t i = 0; i < count; ++i) {
        if (!has(available, start + i)) {
            std::fprintf(out, "%s ", kMissingDword);
            continue;
        }
        const uint32_t dword = w[start + i];
        uint32_t enables = 0xF;  // bit b enables the byte at address offset b
        if (maskSource) {
            // A single dword is both first and last; it uses the first enables, as this test comes
            // first.
            if (i == 0) enables = tlp::firstBe(maskSource);
            else if (i == count - 1) enables = tlp::lastBe(maskSource);
        }
        // Least significant byte first: the byte at the highest address.
        char text[9];
        char* at = text;
        for (int b = 0; b < 4; ++b) {
            // Bits 7..0 hold the byte at address offset 3, so the enable bits are taken in
            // reverse. Dword 0x12345678 with enables 0x3 prints as xxxx3412.
            const bool enabled = (enables >> (3 - b)) & 1;
            if (enabled) {
                at = putHex(at, (dword >> (8 * b)) & 0xFF, 2);
            } else {
                *at++ = 'x';
                *at++ = 'x';
            }
        }
        *at++ = ' ';
        // The text has no terminator, so its length is passed explicitly.
        std::fwrite(text, 1, static_cast<size_t>(at - text), out);
    }
}

// Status 0, success, adds nothing to the line, and neither do codes without a name here.
void printCompletionStatus(std::FILE* out, const uint32_t* completion)
{
    switch (tlp::completionStatus(completion)) {
    case 1: std::fputs(" CS=UR", out); break;
    case 2: std::fputs(" CS=CRS", out); break;
    case 4: std::fputs(" CS=CA", out); break;
    default: break;
    }
}

// Prints one packet in full. `byteLength` is the packet's own length, while `available` limits
// what is read and can be smaller for a held request.
void printTlp(std::FILE* out, const char* tag, const uint32_t* w, uint32_t byteLength, uint32_t available)
{
    std::fprintf(out, "%s ", tag);
    // Words 0 to 2 are read freely below, so both lengths must cover them.
    if (byteLength < tlp::kHeaderBytes || available < tlp::kHeaderBytes) {
        std::fprintf(out, "*** short packet (length=%d)\n", static_cast<int>(byteLength));
        return;
    }
    const PacketKind k = kindOf(tlp::code(w));
    if (k.mnemonic)
        std::fputs(k.mnemonic, out);
    else
        std::fprintf(out, "*** unknown packet type: 0x%02x\n", tlp::code(w));

    std::fprintf(out, " L=%d", static_cast<int>(tlp::length(w)));
    if (tlp::trafficClass(w)) std::fprintf(out, " TC=%d", static_cast<int>(tlp::trafficClass(w)));
    if (tlp::digest(w)) std::fprintf(out, " TD=%d", static_cast<int>(tlp::digest(w)));
    if (tlp::poisoned(w)) std::fprintf(out, " EP=%d", static_cast<int>(tlp::poisoned(w)));
    if (tlp::attributes(w)) std::fprintf(out, " Attr=%d", static_cast<int>(tlp::attributes(w)));

    // Stays null for messages and completions, whose word 1 carries a message code or byte count
    // where requests have byte enables.
    const uint32_t* mask = nullptr;
    switch (k.kind) {
    case Kind::Request32:
    case Kind::Request64:
    case Kind::Config:
        std::fprintf(out, " Tag=%02x reqID=%03x", tlp::tag(w), tlp::requesterId(w));
        if (k.kind == Kind::Request32) {
            std::fprintf(out, " addr=%08x", w[2]);
        } else if (k.kind == Kind::Request64) {
            // The lower half of a 64-bit address is in word 3, which a 12-byte packet lacks.
            if (has(available, 3))
                std::fprintf(out, " addr=%08x %08x", w[2], w[3]);
            else
                std::fprintf(out, " addr=%08x %s", w[2], kMissingDword);
        } else {
            // Extended register 1 with register byte 0x04 reads as reg=104.
            std::fprintf(out, " cplID=%03x reg=%x%02x", tlp::targetId(w), tlp::extendedRegister(w),
                         tlp::registerByte(w));
        }
        // Enables of F/0, one whole dword, are the usual case and are left out.
        if (!(tlp::firstBe(w) == 0xF && tlp::lastBe(w) == 0))
            std::fprintf(out, " BE=%x/%x", tlp::firstBe(w), tlp::lastBe(w));
        mask = w;
        break;
    case Kind::Message:
        std::fprintf(out, " Tag=%02x reqID=%03x code=%x", tlp::tag(w), tlp::requesterId(w), tlp::messageCode(w));
        break;
    case Kind::Completion:
        std::fprintf(out, " Tag=%02x reqID=%03x cplID=%03x", tlp::completionTag(w), tlp::completionRequesterId(w),
                     tlp::completerId(w));
        if (tlp::completionStatus(w)) std::fprintf(out, " CS=%x", tlp::completionStatus(w));
        if (tlp::byteCount(w) != 4) std::fprintf(out, " bc=%d", static_cast<int>(tlp::byteCount(w)));
        if (tlp::byteCountModified(w)) std::fprintf(out, " BCM=%d", static_cast<int>(tlp::byteCountModified(w)));
        if (tlp::lowerAddress(w)) std::fprintf(out, " Laddr=%x", tlp::lowerAddress(w));
        break;
    case Kind::None:
        break;
    }
    printTlpData(out, w, available, mask);
    std::fputc('\n', out);
}

namespace {

// Tells whether packet `c` answers the held request: tag, completer and requester must all agree.
// The length test has to come first, because `c` may be null when the length is 0.
bool pairs(const HeldRequest& held, const uint32_t* c, uint32_t byteLength)
{
    const uint32_t* r = held.words;
    if (byteLength < tlp::kHeaderBytes) return false;
    if (tlp::type(c) != tlp::kCompletionType) return false;
    if (tlp::completionTag(c) != tlp::tag(r)) return false;
    if (tlp::completerId(c) != tlp::targetId(r)) return false;
    if (tlp::completionRequesterId(c) != tlp::requesterId(r)) return false;
    // Fmt 0 is a read without data, fmt 2 a write with data. A read pairs with or without returned
    // data, so a failed read still joins its completion.
    const bool read = tlp::fmt(r) == 0;
    const bool writeAnsweredWithoutData = tlp::fmt(r) == 2 && tlp::fmt(c) == 0;
    return read || writeAnsweredWithoutData;
}

// The recorded length can exceed what was stored; this is the part that can be read.
uint32_t heldBytes(const HeldRequest& held)
{
    return std::min<uint32_t>(held.byteLength, HeldRequest::kMaxBytes);
}

}  // namespace

void traceTlp(std::FILE* out, const uint32_t* words, uint32_t byteLength, const char* tag)
{
    if (!out) return;
    // With length 0 the tests below stop before touching the null pointer, and the packet is
    // reported as short.
    if (!words) byteLength = 0;
    HeldRequest& held = state().heldRequest;

    if (held.held) {
        // The next packet uses up the held request whether it matches or not, so at most one
        // waits.
        held.held = false;
        if (pairs(held, words, byteLength)) {
            const uint32_t* r = held.words;
            const bool read = tlp::fmt(r) == 0;
            // "CfgRead  ID=%03x reg=%03x" (or CfgWrite), by hand.
            char text[32] = "CfgRead  ID=";
            // Both labels are 12 characters long, which keeps the offset below valid.
            if (!read) std::memcpy(text, "CfgWrite ID=", 12);
            char* at = putHex(text + 12, tlp::completerId(words), 3);
            std::memcpy(at, " reg=", 5);
            at = putHex(at + 5, tlp::registerAddress(r), 3);
            std::fwrite(text, 1, static_cast<size_t>(at - text), out);
            // Read data comes from the completion, masked by the request's enables; write data
            // exists only in the request. A read of register 4 at ID 0x100 returning 0x12345678
            // with all enables set gives "CfgRead  ID=100 reg=004 data=78563412".
            if (read)
                printTlpData(out, words, byteLength, r);
            else
                printTlpData(out, r, heldBytes(held), r);
            printCompletionStatus(out, words);
            std::fputc('\n', out);
            return;
        }
        // Printed before the current packet to keep the order, and under the tag it arrived with.
        printTlp(out, held.tag, held.words, held.byteLength, heldBytes(held));
    }

    const bool configRequest = byteLength >= tlp::kHeaderBytes &&
                               (tlp::type(words) == tlp::kConfigRequestType ||
                                tlp::type(words) == tlp::kConfigRequestType1) &&
                               tlp::length(words) == 1;
    if (configRequest) {
        // The tag and words are copied because the request is printed in a later call, when the
        // caller's buffer may have been reused.
        std::snprintf(held.tag, sizeof held.tag, "%s", tag ? tag : "");
        held.byteLength = byteLength;
        std::memcpy(held.words, words, std::min<uint32_t>(byteLength, HeldRequest::kMaxBytes));
        // Nothing is written yet: the request shows up in the trace only when another packet
        // arrives.
        held.held = true;
        return;
    }
    printTlp(out, tag ? tag : "", words, byteLength, byteLength);
}

}  // namespace kelbios
