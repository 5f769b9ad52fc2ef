// The reader of kel-endpoint's records on any text: it ends with an
// exchange, the end, or an error that names a line, and never crashes.
#include "exchange_record.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    kelendpoint::record::Reader reader(in);
    kelendpoint::record::Exchange e;
    auto result = kelendpoint::record::Reader::Result::Exchange;
    while (result == kelendpoint::record::Reader::Result::Exchange) {
        result = reader.next(e);
        if (result != kelendpoint::record::Reader::Result::Exchange) break;
        // what the reader takes, the writer writes back the same
        const std::string line = kelendpoint::record::formatLine(e);
        kelendpoint::record::Exchange again;
        std::string why;
        if (!kelendpoint::record::parseLine(line, again, why) || again.request != e.request ||
            again.completion != e.completion || again.timeUs != e.timeUs)
            __builtin_trap();
    }
    if (result == kelendpoint::record::Reader::Result::Error && reader.error().rfind("line ", 0) != 0) __builtin_trap();
    return 0;
}
