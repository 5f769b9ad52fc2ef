/*
 * Reads, checks and builds the header in front of an FPGA configuration. checkImage works from the
 * magic to the length sum and gets the payload size from payloadBytesOfType, while packHeader
 * writes the same fields at the same offsets. Nothing here keeps state or allocates; callers own
 * every buffer.
 */
#include "fpga/fpga_image.h"

#include <cstring>

namespace quor::fpgaimage {

namespace {

uint32_t loadBe32(const uint8_t* p)
{
    // Each byte is widened before its shift: as a promoted int, a first byte of 0x80 or more would
    // reach the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void storeBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t kLowNibble = 0x0F;

}  // namespace

uint32_t payloadBytesOfType(uint8_t type)
{
    switch (type) {
    case kTypeGen2OneProm: return kGen2OnePromPayloadBytes;
    case kTypeGen2TwoProms: return kGen2TwoPromsPayloadBytes;
    case kTypeGen3: return FPGA_EP4SGX530_IMGSIZE;
    default: return 0;
    }
}

int32_t checkImage(const uint8_t* image, size_t length, ImageHeader* out)
{
    if (!image && length != 0) return kImageBadField;
    // Fewer bytes than the magic needs: no signature there.
    if (length < kMagicOffset + 4 || loadBe32(image + kMagicOffset) != kMagic) return kImageBadSignature;
    // A signature but no room for the fixed fields: no length fits.
    if (length < kFixedFieldsBytes) return kImageBadField;
    if (image[kFixedOffset] != kFixedValue) return kImageBadField;
    const uint8_t type = image[kTypeOffset];
    const uint32_t payload = payloadBytesOfType(type);
    // 0 doubles as the mark of an unknown type, since no listed type has an empty payload.
    if (payload == 0) return kImageBadField;
    const uint32_t headerLength = loadBe32(image + kHeaderLengthOffset);
    // In 32 bits, header length 0xFFFFFFFF plus 4133376 would wrap to 4133375 and match a file of
    // that size.
    if (static_cast<uint64_t>(headerLength) + payload != length) return kImageBadField;
    // Filled only after every check has passed, so a failure leaves the caller's struct untouched.
    if (out) {
        out->headerLength = headerLength;
        out->type = type;
        out->payloadBytes = payload;
        out->versionWord = versionWord(image);
    }
    return kImageGood;
}

uint32_t versionWord(const uint8_t* header)
{
    // Major 1, minor 2, kind 3, nibble 4 and type 5 give 0x01023405.
    return (static_cast<uint32_t>(header[kMajorOffset]) << 24) | (static_cast<uint32_t>(header[kMinorOffset]) << 16) |
           (static_cast<uint32_t>(header[kDesignKindOffset] & kLowNibble) << 12) |
           (static_cast<uint32_t>(header[kVersionNibbleOffset] & kLowNibble) << 8) | header[kTypeOffset];
}

bool packHeader(uint8_t* header, size_t headerLength, uint8_t major, uint8_t minor, uint8_t designKind,
                uint8_t versionNibble, uint8_t type)
{
    // The upper bound keeps the length within its 32-bit header field.
    if (!header || headerLength < kFixedFieldsBytes || headerLength > 0xFFFFFFFFu) return false;
    // Must precede the stores, which it would otherwise wipe.
    std::memset(header, 0, headerLength);
    storeBe32(header + kMagicOffset, kMagic);
    storeBe32(header + kHeaderLengthOffset, static_cast<uint32_t>(headerLength));
    header[kMajorOffset] = major;
    header[kMinorOffset] = minor;
    header[kDesignKindOffset] = static_cast<uint8_t>(designKind & kLowNibble);
    header[kVersionNibbleOffset] = static_cast<uint8_t>(versionNibble & kLowNibble);
    header[kTypeOffset] = type;
    header[kFixedOffset] = kFixedValue;
    return true;
}

}  // namespace quor::fpgaimage
