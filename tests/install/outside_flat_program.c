/* An outside C program built against the installed card library's flat
 * interface. With no device made yet, Open fails and the rest give 5. */
#include <QuorUsbFlat.h>

int main(void)
{
    uint32_t word = 0;
    if (Open(0)) return 1;
    return ReadFpga(&word, 1, 0, 0) == 5 ? 0 : 1;
}
