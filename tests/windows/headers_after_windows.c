/* The public C headers compile after <windows.h> (GUID is the platform's
 * own there, and no name of ours clashes with the SDK's). */
#include <windows.h>

#include "KelBios.h"
#include "QuorUsbFlat.h"
#include "quorusb/clock.h"
#include "quorusb/version.h"

int headersAfterWindowsC(void)
{
    return (int)QUORUSB_VERSION;
}
