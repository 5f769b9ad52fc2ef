/*
 * Decodes Intel HEX text one record per call of next(). The constructor fixes where the text ends,
 * nextMark() finds the next ':' outside comment lines, and next() reads the hex digits behind it.
 * The stored position moves only past empty pieces, past a whole record or to the end, so a
 * refused record is met again by the next call.
 */
#include "firmware/intel_hex.h"

#include <cstring>

namespace quor::ihex {

namespace {

constexpr uint8_t kMark = ':';
constexpr uint8_t kComment = '#';

int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isLineEnd(uint8_t c) { return c == '\n' || c == '\r'; }

}  // namespace

Reader::Reader(const uint8_t* text, size_t length) : text_(text), end_(0), pos_(0)
{
    // With end_ still 0, null text gives End on the first call, whatever the length.
    if (!text_) return;
    const void* nul = std::memchr(text_, 0, length);
    end_ = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - text_) : length;
}

bool Reader::atLineStart(size_t at) const { return at == 0 || isLineEnd(text_[at - 1]); }

size_t Reader::nextMark(size_t from) const
{
    size_t i = from;
    while (i < end_) {
        const uint8_t c = text_[i];
        if (c == kMark) return i;
        // A '#' further along a line is passed over like other text, so a ':' behind it still
        // starts a record.
        if (c == kComment && atLineStart(i)) {
            while (i < end_ && !isLineEnd(text_[i])) ++i;
            continue;
        }
        ++i;
    }
    return end_;
}

ReadResult Reader::next(Record& out)
{
    for (;;) {
        const size_t mark = nextMark(pos_);
        if (mark >= end_) {
            pos_ = end_;
            return ReadResult::End;
        }
        size_t at = mark + 1;
        // An empty piece ("::" or a ':' that ends the text) holds no record.
        if (at >= end_ || text_[at] == kMark) {
            pos_ = at;
            continue;
        }
        // Reads `digits` hex digits of this record into `value`; false at the
        // first character that is not one (the next ':' or the end included).
        auto field = [&](unsigned digits, uint32_t& value) {
            value = 0;
            for (unsigned k = 0; k < digits; ++k, ++at) {
                const int v = at < end_ ? hexValue(text_[at]) : -1;
                if (v < 0) return false;
                value = (value << 4) | static_cast<uint32_t>(v);
            }
            return true;
        };
        uint32_t count = 0, address = 0, type = 0;
        if (!field(2, count)) return ReadResult::Malformed;
        // Checked before any data digit is read, because r.data has room for 16 bytes: a count of
        // "11" (17) is refused here.
        if (count > kMaxDataBytes) return ReadResult::TooLong;
        if (!field(4, address) || !field(2, type)) return ReadResult::Malformed;
        // Filled locally, so a record that breaks off midway leaves the caller's `out` untouched.
        Record r;
        r.count = static_cast<uint8_t>(count);
        r.address = static_cast<uint16_t>(address);
        r.type = static_cast<uint8_t>(type);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t byte = 0;
            if (!field(2, byte)) return ReadResult::Malformed;
            r.data[i] = static_cast<uint8_t>(byte);
        }
        // The position stays just behind the last data digit. After ":0100000002FD" it points at
        // "FD", which the next search for a mark passes over.
        pos_ = at;
        out = r;
        return ReadResult::Record;
    }
}

}  // namespace quor::ihex
