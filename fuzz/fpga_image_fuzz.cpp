// The FPGA image container check on arbitrary bytes: it must never read
// outside the input, and an image it calls good must have its payload inside.
#include "fpga/fpga_image.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace img = quor::fpgaimage;
    img::ImageHeader header;
    const int32_t rc = img::checkImage(data, size, &header);
    if (rc != img::kImageGood) {
        if (rc != img::kImageBadField && rc != img::kImageBadSignature) std::abort();
        return 0;
    }
    if (static_cast<uint64_t>(header.headerLength) + header.payloadBytes != size) std::abort();
    if (header.versionWord != img::versionWord(data)) std::abort();
    if ((header.versionWord & 0xFF) != header.type) std::abort();
    return 0;
}
