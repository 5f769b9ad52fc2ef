// The version of the library that is running, for programs that check it
// against the version they were compiled with.
#include "quorusb/version.h"

extern "C" uint32_t QuorUsbVersion(void)
{
    return QUORUSB_VERSION;
}

extern "C" const char* QuorUsbVersionString(void)
{
    return QUORUSB_VERSION_STRING;
}
