#include "output.h"

#include <cstdio>

namespace kelcard {

void Output::data(const std::string& line) const
{
    if (!json) std::printf("%s\n", line.c_str());
}

void Output::note(const std::string& line) const
{
    if (json || quiet) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Output::flush() const
{
    std::fflush(stdout);
}

void Output::verbose(const std::string& line) const
{
    if (verbosity > 0) std::fprintf(stderr, "kel-card: %s\n", line.c_str());
}

void Output::finish() const
{
    if (json) std::printf("%s\n", doc.dump(2).c_str());
    std::fflush(stdout);
}

}  // namespace kelcard
