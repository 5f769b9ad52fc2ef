#include "image_file.h"

#include <algorithm>

namespace kelcard {

namespace {

constexpr uint8_t kContainerMagic[] = {0x12, 0x34, 0x55, 0xAA};
// A configuration stream is binary from its first bytes on; this many
// printable ones in a row make a text file.
constexpr size_t kTextProbeBytes = 4096;

bool printable(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

ImageKind classifyImage(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() >= sizeof kContainerMagic && std::equal(kContainerMagic, kContainerMagic + 4, bytes.begin()))
        return ImageKind::Container;
    const size_t probe = std::min(bytes.size(), kTextProbeBytes);
    if (probe > 0 && std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(probe), printable))
        return ImageKind::Text;
    return ImageKind::RawStream;
}

}  // namespace kelcard
