#include "tlp.h"

namespace kelendpoint::tlp {

namespace {

constexpr uint8_t kFmtTypeMask = 0xFF;
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kType0Config = 0x04;
constexpr uint8_t kType1Config = 0x05;
constexpr uint8_t kFmtWithData = 0x40;
constexpr uint8_t kFmt4Words = 0x20;
constexpr uint32_t kConfigDataWord = 3;

// Only completions of memory reads carry a lower address; every other
// completion, configuration completions among them, carries 0.
uint32_t lowerAddress(const Request&) { return 0; }

uint32_t completionWord0(uint8_t fmtType, const Request& request, uint32_t lengthDwords)
{
    return static_cast<uint32_t>(fmtType) << kFmtTypeShift | (request.tc & kTcMask) << kTcShift |
           (request.attr & kAttrMask) << kAttrShift | (lengthDwords & kLengthMask);
}

uint32_t completionWord1(uint16_t completerId, CompletionStatus status)
{
    return static_cast<uint32_t>(completerId) << kIdShift | static_cast<uint32_t>(status) << kStatusShift |
           (kConfigByteCount & kByteCountMask);
}

uint32_t completionWord2(const Request& request)
{
    return static_cast<uint32_t>(request.requesterId) << kIdShift | static_cast<uint32_t>(request.tag) << kTagShift |
           lowerAddress(request);
}

}  // namespace

bool isConfigRead(uint8_t fmtType) { return fmtType == kCfgRd0 || fmtType == kCfgRd1; }
bool isConfigWrite(uint8_t fmtType) { return fmtType == kCfgWr0 || fmtType == kCfgWr1; }
bool isType0(uint8_t fmtType) { return fmtType == kCfgRd0 || fmtType == kCfgWr0; }

bool decodeRequest(const uint32_t* words, size_t byteLength, Request& out)
{
    if (words == nullptr || byteLength < kHeader3Words * kWordBytes) return false;
    Request r;
    r.fmtType = static_cast<uint8_t>((words[0] >> kFmtTypeShift) & kFmtTypeMask);
    r.tc = static_cast<uint8_t>((words[0] >> kTcShift) & kTcMask);
    r.attr = static_cast<uint8_t>((words[0] >> kAttrShift) & kAttrMask);
    r.length = static_cast<uint16_t>(words[0] & kLengthMask);
    r.requesterId = static_cast<uint16_t>(words[1] >> kIdShift);
    r.tag = static_cast<uint8_t>((words[1] >> kTagShift) & kTagMask);
    r.lastBe = static_cast<uint8_t>((words[1] >> kLastBeShift) & kBeMask);
    r.firstBe = static_cast<uint8_t>(words[1] & kBeMask);

    const uint8_t type = r.fmtType & kTypeMask;
    const bool config = (type == kType0Config || type == kType1Config) && (r.fmtType & kFmt4Words) == 0;
    if (config) {
        r.targetId = static_cast<uint16_t>(words[2] >> kIdShift);
        r.registerOffset = static_cast<uint16_t>(((words[2] >> kExtRegisterShift) & kExtRegisterMask) << 8 |
                                                 (words[2] & kRegisterMask));
        if ((r.fmtType & kFmtWithData) != 0 && byteLength >= (kConfigDataWord + 1) * kWordBytes) {
            r.data = registerValueFromDataWord(words[kConfigDataWord]);
            r.hasData = true;
        }
    }
    out = r;
    return true;
}

Completion makeCompletion(const Request& request, uint16_t completerId, CompletionStatus status)
{
    Completion c;
    c.words = {completionWord0(kCpl, request, 0), completionWord1(completerId, status), completionWord2(request), 0};
    c.byteLength = static_cast<uint32_t>(kHeader3Words * kWordBytes);
    return c;
}

Completion makeCompletionWithData(const Request& request, uint16_t completerId, uint32_t data)
{
    Completion c;
    c.words = {completionWord0(kCplD, request, 1), completionWord1(completerId, CompletionStatus::Success),
               completionWord2(request), dataWordFromRegisterValue(data)};
    c.byteLength = static_cast<uint32_t>((kHeader3Words + 1) * kWordBytes);
    return c;
}

uint32_t registerValueFromDataWord(uint32_t word)
{
    return (word >> 24) | ((word >> 8) & 0x0000FF00u) | ((word << 8) & 0x00FF0000u) | (word << 24);
}

uint32_t dataWordFromRegisterValue(uint32_t value) { return registerValueFromDataWord(value); }

}  // namespace kelendpoint::tlp
