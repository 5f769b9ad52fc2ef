// Byte order of the words exchanged with the card: 32-bit words with the FPGA
// and the 32-bit fields of image and firmware headers are big-endian.
#ifndef QUORUSB_BYTE_ORDER_H
#define QUORUSB_BYTE_ORDER_H

#include "quorusb/export.h"

#include <cstdint>

// Converts `count` words in place between big-endian wire order and host
// order (the same call serves both ways); returns the first word as it then
// stands, or 0 when count is 0. Reached by the project's own tests through the static archive.
uint32_t swapBigEndianWords(uint32_t count, uint32_t* words);

#endif
