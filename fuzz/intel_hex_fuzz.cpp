// The Intel HEX reader on arbitrary text: it must end, never read past the
// text, and never hand out a record of more than 16 data bytes.
#include "firmware/intel_hex.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quor::ihex::Reader reader(data, size);
    quor::ihex::Record record;
    // Every record takes at least 9 characters, so more than size reads mean
    // the reader does not move on.
    for (size_t reads = 0; reads <= size; ++reads) {
        const quor::ihex::ReadResult r = reader.next(record);
        if (r != quor::ihex::ReadResult::Record) return 0;
        if (record.count > quor::ihex::kMaxDataBytes) std::abort();
    }
    std::abort();
}
