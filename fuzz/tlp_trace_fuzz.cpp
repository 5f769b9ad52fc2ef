// The TLP trace on any sequence of packets: the input is cut into packets,
// each led by one byte giving its length in bytes (so that lengths below a
// header, odd lengths and requests followed by every kind of packet all
// occur) and one byte choosing the tag.
#include "tlp_trace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink) return 0;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at];
        const char* tag = (data[at + 1] & 1) ? ">>" : "<<";
        at += 2;
        if (length > size - at) length = size - at;
        // The caller's words hold exactly `length` bytes, rounded up to whole words.
        std::vector<uint32_t> words((length + 3) / 4 + (length == 0));
        std::memcpy(words.data(), data + at, length);
        kelbios::traceTlp(sink, words.data(), static_cast<uint32_t>(length), tag);
        at += length;
    }
    return 0;
}
