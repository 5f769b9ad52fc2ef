/* Brings the card and its link up with the BIOS ("gen3_ex_kel.rbf" and
 * "kelbios.ini" in the current directory), then answers every configuration
 * request of the system under test with an Unsupported Request completion
 * (no function behind this card) until none has come for five seconds. */
#include <KelBios.h>

#include <stdio.h>

int main(void)
{
    uint32_t configured = 0, speed = 0, width = 0;
    _PCIEKEL_STATUS_t status = PCIEKELInitHardwareDriver(10000, &configured, &speed);
    if (status != PCIEKEL_STATUS_SUCCESS) {
        fprintf(stderr, "PCIEKELInitHardwareDriver: 0x%08x\n", (unsigned)status);
        return 1;
    }
    PCIEKELGetTrainedLink(&speed, &width);
    printf("link up: speed code %u, x%u\n", (unsigned)speed, (unsigned)width);

    for (;;) {
        uint32_t length = 0, request[4] = {0}, current = 0;
        status = PCIEKELReadConfigRequest(0, 5000, &length, request, &speed, &current);
        if (status == PCIEKEL_STATUS_TIMEOUT) break; /* the system under test has stopped asking */
        if (status != PCIEKEL_STATUS_SUCCESS) {
            fprintf(stderr, "PCIEKELReadConfigRequest: 0x%08x\n", (unsigned)status);
            break;
        }
        /* Completion without data (Fmt/Type 0x0A), status Unsupported Request
         * (1), byte count 4; completer ID = the addressed function (request
         * word 2, bits 31..16), requester ID and tag from request word 1. */
        const uint32_t completion[3] = {
            0x0A000000u,
            (request[2] & 0xFFFF0000u) | (1u << 13) | 4u,
            request[1] & 0xFFFFFF00u,
        };
        status = PCIEKELWriteConfigCompletion(completion, sizeof completion, 1000);
        if (status != PCIEKEL_STATUS_SUCCESS) {
            fprintf(stderr, "PCIEKELWriteConfigCompletion: 0x%08x\n", (unsigned)status);
            break;
        }
    }
    PCIEKELCloseHardwareDriver();
    return status == PCIEKEL_STATUS_TIMEOUT ? 0 : 1;
}
