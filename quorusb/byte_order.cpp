/*
 * Converts 32-bit words in place between big-endian and host order, testing the host's byte order
 * once, on the first call that has words to convert.
 */
#include "byte_order.h"

#include <cstring>

namespace {

bool hostIsLittleEndian()
{
    const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    // A little-endian host puts the first byte, 0x12, in the lowest bits.
    return word == 0x78563412u;
}

}  // namespace

uint32_t swapBigEndianWords(uint32_t count, uint32_t* words)
{
    if (count == 0 || !words) return 0;
    static const bool littleEndian = hostIsLittleEndian();
    if (littleEndian) {
        for (uint32_t i = count; i-- > 0;) words[i] = __builtin_bswap32(words[i]);
    }
    return words[0];
}
