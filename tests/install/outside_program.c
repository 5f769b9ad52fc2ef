/* An outside C program built against the installed BIOS library. */
#include <KelBios.h>

int main(void)
{
    return PCIEKELGenerateTLP() == PCIEKEL_STATUS_NOT_SUPPORTED ? 0 : 1;
}
