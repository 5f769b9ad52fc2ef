// Lower-case hex digits written by hand for the lines the BIOS writes at
// every exchange (the request, the completion, the trace's folded line): a
// printf conversion a byte or word made the log the costliest part of an
// exchange on the host.
#ifndef KELBIOS_HEX_TEXT_H
#define KELBIOS_HEX_TEXT_H

#include <cstdint>

namespace kelbios {

// `value` in at least `digits` digits, more when it needs them, as
// "%0<digits>x" writes it; returns the end of what was written.
inline char* putHex(char* at, uint32_t value, int digits)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    int n = digits;
    while (n < 8 && (value >> (4 * n)) != 0) ++n;
    for (int i = n - 1; i >= 0; --i) *at++ = kDigits[(value >> (4 * i)) & 0xF];
    return at;
}

}  // namespace kelbios

#endif
