// Reading a program for the card's microcontroller from Intel HEX text.
//
// A record starts after a ':' and runs up to the next ':' (or the end of the
// text); a NUL ends the text early. Within a record, hex digits:
//
//   offset (digits)  size (digits)  field
//   0                2              data byte count, at most 16
//   2                4              load address
//   6                2              record type (0 = data)
//   8                2 x count      data bytes
//   8 + 2 x count    rest           checksum, line end: not examined
//
// Text before the first ':' is no record. A line whose first character is
// '#' is a comment and ends at its line end, so a ':' inside it starts no
// record (real files carry such headers). Empty pieces ("::") are skipped.
//
// The reader is a pure function of the text: it never reads past the length
// it was given or past the record it is reading.
#ifndef QUORUSB_INTEL_HEX_H
#define QUORUSB_INTEL_HEX_H

#include <cstddef>
#include <cstdint>

namespace quor::ihex {

constexpr uint32_t kMaxDataBytes = 16;
constexpr uint8_t kDataRecord = 0;

struct Record {
    uint8_t count = 0;
    uint16_t address = 0;
    uint8_t type = 0;
    uint8_t data[kMaxDataBytes] = {};
};

enum class ReadResult {
    Record,     // `out` holds the next record
    End,        // no record is left
    TooLong,    // the record's count is above 16
    Malformed,  // a digit that is not hex, or fewer digits than the count needs
};

class Reader {
public:
    Reader(const uint8_t* text, size_t length);

    // Reads the next record into `out`. After anything but Record the reader
    // stays where it is and gives the same answer again.
    ReadResult next(Record& out);

private:
    // Position of the next record mark at or after `from`, skipping comment
    // lines; end_ when there is none.
    size_t nextMark(size_t from) const;
    bool atLineStart(size_t at) const;

    const uint8_t* text_;
    size_t end_;
    size_t pos_;
};

}  // namespace quor::ihex

#endif
