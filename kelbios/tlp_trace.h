// The TLP trace: every packet of the configuration request service decoded
// into the BIOS log, a configuration request folded with its completion into
// one line.
#ifndef KELBIOS_TLP_TRACE_H
#define KELBIOS_TLP_TRACE_H

#include "KelBios.h"

#include <cstdint>
#include <cstdio>

namespace kelbios {

// The one configuration request the trace keeps back until the next packet
// shows whether it is its completion.
struct HeldRequest {
    static constexpr size_t kTagChars = 79;
    static constexpr size_t kMaxBytes = 4112;  // a 4-word header and 1024 data dwords
    bool held = false;
    char tag[kTagChars + 1] = {};
    uint32_t byteLength = 0;  // as its caller gave it
    uint32_t words[kMaxBytes / 4] = {};
};

// Traces one packet: `byteLength` bytes of `words`, written after `tag`
// ("<<" for a request received, ">>" for a completion sent). Nothing is read
// beyond the bytes given. Reached by the project's own tests through the static archive.
void traceTlp(std::FILE* stream, const uint32_t* words, uint32_t byteLength, const char* tag);

// One decoded line for one packet; `available` bytes of `words` may be read.
void printTlp(std::FILE* stream, const char* tag, const uint32_t* words, uint32_t byteLength, uint32_t available);

// The data part of a line; `maskSource` is the request whose byte enables
// mask the data bytes, or null.
void printTlpData(std::FILE* stream, const uint32_t* words, uint32_t available, const uint32_t* maskSource);

// " CS=UR", " CS=CRS" or " CS=CA" for those completion statuses.
void printCompletionStatus(std::FILE* stream, const uint32_t* completion);

}  // namespace kelbios

#endif
