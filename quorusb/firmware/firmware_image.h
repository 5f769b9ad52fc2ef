// The firmware image file that the card's flash holds. Only its header is
// examined; the whole file goes to the flash unchanged.
//
//   offset  size  field
//   0       4     magic: 12 34 55 AA
//   4       4     firmware version, big-endian
//   8       rest  firmware body
#ifndef QUORUSB_FIRMWARE_IMAGE_H
#define QUORUSB_FIRMWARE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quor::fwimage {

constexpr size_t kMagicOffset = 0;
constexpr size_t kMagicSize = 4;
constexpr uint8_t kMagic[kMagicSize] = {0x12, 0x34, 0x55, 0xAA};
constexpr size_t kVersionOffset = 4;
constexpr size_t kHeaderSize = 8;

enum class HeaderCheck { Ok, TooShort, BadMagic };

// Checks the header of `length` bytes at `file` and takes its version.
inline HeaderCheck parseHeader(const uint8_t* file, size_t length, uint32_t& version)
{
    if (!file || length < kHeaderSize) return HeaderCheck::TooShort;
    if (std::memcmp(file + kMagicOffset, kMagic, kMagicSize) != 0) return HeaderCheck::BadMagic;
    const uint8_t* v = file + kVersionOffset;
    version = (static_cast<uint32_t>(v[0]) << 24) | (static_cast<uint32_t>(v[1]) << 16) |
              (static_cast<uint32_t>(v[2]) << 8) | static_cast<uint32_t>(v[3]);
    return HeaderCheck::Ok;
}

}  // namespace quor::fwimage

#endif
