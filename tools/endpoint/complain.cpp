#include "complain.h"

#include <cstdarg>
#include <cstdio>

namespace kelendpoint {

void complain(const char* format, ...)
{
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace kelendpoint
