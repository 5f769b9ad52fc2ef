// The configuration space loader on any file content, and the register model
// built from what it accepts answering configuration requests taken from the
// same input.
#include "config_space.h"
#include "emulated_function.h"
#include "register_model.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> content(data, data + size);
    kelendpoint::LoadedSpace space;
    std::string error;
    if (!kelendpoint::parseSpaceFile(content, space, error)) return 0;
    if (space.bytes.size() != kelendpoint::kConventionalSpaceBytes &&
        space.bytes.size() != kelendpoint::kExtendedSpaceBytes)
        __builtin_trap();

    kelendpoint::EmulatedFunction function{kelendpoint::RegisterModel(space.bytes)};
    // Requests of four header words and one data word, from the input's bytes
    // read again from its start: reads and writes of every register.
    uint32_t words[5];
    for (size_t at = 0; at + sizeof words <= size && at < 64 * sizeof words; at += sizeof words) {
        std::memcpy(words, data + at, sizeof words);
        function.answer(words, (words[0] & 0x40000000u) ? 16 : 12);
    }
    // Every dword through the model after the writes.
    for (uint32_t offset = 0; offset < function.model().size(); offset += 4)
        if (function.model().contains(offset)) function.model().read(offset);
    return 0;
}
