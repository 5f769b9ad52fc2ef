// The kelbios.ini reader's tokenizer and number parsers on any text.
#include "config_file.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& token : kelbios::tokenize(text)) {
        if (token.empty()) __builtin_trap();  // the reader never yields an empty token
        kelbios::parseUnsigned(token);
        kelbios::parseSigned(token);
    }
    return 0;
}
