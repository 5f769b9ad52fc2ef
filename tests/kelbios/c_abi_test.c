/* The BIOS header compiles as plain C (with every function prototyped) and a
 * C program links against the library. Run from a folder without "Logs", the library logs to standard
 * output and writes nothing twice (the calling script compares the output). */
#include "KelBios.h"

#include <stdio.h>

int main(void)
{
    if (PCIEKELGenerateTLP() != PCIEKEL_STATUS_NOT_SUPPORTED) return 1;
    if (PCIKEELDisableOptionRom() != PCIEKEL_STATUS_NOT_SUPPORTED) return 1;
    if (PCIEKELEnableOptionRom() != PCIEKEL_STATUS_NOT_SUPPORTED) return 1;
    if (sizeof(_PCIEKEL_STATUS_t) != 4) return 1;
    if ((unsigned)PCIEKEL_STATUS_TIMEOUT != 0x8000000Cu) return 1;
    if (PCIEKELCloseHardwareDriver() != PCIEKEL_STATUS_SUCCESS) return 1;
    return 0;
}
