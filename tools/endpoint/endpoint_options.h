// kel-endpoint's command line: the options, their defaults and the help text.
#ifndef KEL_ENDPOINT_OPTIONS_H
#define KEL_ENDPOINT_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelendpoint {

constexpr const char* kImageFile = "gen3_ex_kel.rbf";
constexpr uint32_t kDefaultIdleMs = 5000;
constexpr uint32_t kDefaultTimeoutMs = 10000;

struct Options {
    std::string space;
    std::string record;  // --record FILE; empty: no record
    bool sim = false;
    uint32_t idleMs = kDefaultIdleMs;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    bool help = false;
};

// Accepts "--name value" and "--name=value"; false, with the reason written
// to standard error, on a bad command line.
bool parseArguments(int argc, char** argv, Options& options);

void usage(std::FILE* out);

}  // namespace kelendpoint

#endif
