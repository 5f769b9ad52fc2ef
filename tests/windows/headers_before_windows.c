/* The public C headers compile before <windows.h> as well. */
#include "KelBios.h"
#include "QuorUsbFlat.h"
#include "quorusb/clock.h"
#include "quorusb/version.h"

#include <windows.h>

int headersBeforeWindowsC(void)
{
    return (int)QUORUSB_VERSION;
}
