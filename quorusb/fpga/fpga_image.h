// The FPGA image container: a small header in front of an FPGA configuration.
// All multi-byte fields are big-endian. Offsets from the start of the file:
//
//   offset  size  field
//   0       4     magic 0x123455AA (bytes 12 34 55 AA)
//   4       4     header length: where the payload starts
//   8       4     (not examined)
//   12      1     major version            -> version word bits 31..24
//   13      1     minor version            -> bits 23..16
//   14      1     design kind, low 4 bits  -> bits 15..12 (0 = PRBS design)
//   15      1     version nibble, low 4    -> bits 11..8
//   16      1     image type (2, 3, 5)     -> bits 7..0; gen2: the first PROM
//   17      3     (not examined)
//   20      1     fixed value 2
//   21      ..    (not examined) up to the header length
//   header length: the payload, exactly the size its type names
//
// A file is good when its length is the header length plus the payload size
// of its type, exactly. The parser reads nothing it has not checked is there,
// so it takes any bytes (a fuzz target drives it).
#ifndef QUORUSB_FPGA_IMAGE_H
#define QUORUSB_FPGA_IMAGE_H

#include <cstddef>
#include <cstdint>

namespace quor::fpgaimage {

constexpr uint32_t kMagic = 0x123455AAu;
constexpr size_t kMagicOffset = 0;
constexpr size_t kHeaderLengthOffset = 4;
constexpr size_t kMajorOffset = 12;
constexpr size_t kMinorOffset = 13;
constexpr size_t kDesignKindOffset = 14;
constexpr size_t kVersionNibbleOffset = 15;
constexpr size_t kTypeOffset = 16;
constexpr size_t kFixedOffset = 20;
constexpr uint8_t kFixedValue = 2;
// The fixed fields end here; a shorter file cannot be an image.
constexpr size_t kFixedFieldsBytes = 21;

// Image types and the payload each carries.
constexpr uint8_t kTypeGen2OneProm = 2;   // one PROM: PROM 2
constexpr uint8_t kTypeGen2TwoProms = 3;  // two PROMs: PROMs 3 and 4
constexpr uint8_t kTypeGen3 = 5;          // streamed into the FPGA
constexpr uint32_t kGen2OnePromPayloadBytes = 4133376;
constexpr uint32_t kGen2TwoPromsPayloadBytes = 5982208;
// The gen3 FPGA's whole configuration stream.
constexpr uint32_t FPGA_EP4SGX530_IMGSIZE = 21465258;

// A PROM takes at most this much of a gen2 payload.
constexpr uint32_t kPromPieceBytes = 0x400000;

// Results, as card error codes.
constexpr int32_t kImageGood = 0;
constexpr int32_t kImageBadField = 1;      // fixed byte, type or length wrong
constexpr int32_t kImageBadSignature = 2;  // magic wrong or missing

struct ImageHeader {
    uint32_t headerLength = 0;  // the payload starts here
    uint8_t type = 0;
    uint32_t payloadBytes = 0;  // the size the type names
    uint32_t versionWord = 0;
};

// Payload size of an image type; 0 for a type that does not exist.
uint32_t payloadBytesOfType(uint8_t type);

// Checks a whole image file of `length` bytes, in this order: the magic (2
// when wrong, also when fewer than 4 bytes hold it), the fixed byte, the type
// and the length (1), the sum of header length and payload size formed
// without wrap-around. On success fills `out` (when given) and returns 0.
// A null image of non-zero length is a bad argument (1).
int32_t checkImage(const uint8_t* image, size_t length, ImageHeader* out);

// The version word of a header that holds at least the fixed fields, in the
// layout of the FPGA's version register.
uint32_t versionWord(const uint8_t* header);

// Writes the fixed fields of a header into `header` (headerLength bytes,
// headerLength >= kFixedFieldsBytes); every other header byte is zeroed.
// False when the buffer cannot hold them.
bool packHeader(uint8_t* header, size_t headerLength, uint8_t major, uint8_t minor, uint8_t designKind,
                uint8_t versionNibble, uint8_t type);

}  // namespace quor::fpgaimage

#endif
