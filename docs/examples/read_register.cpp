// Opens the first card and reads FPGA registers: the design's version word
// (register 0) and a run of four registers from word 0x10.
#include <QuorUsb.h>

#include <cstdio>

int main()
{
    CQuorUSBDevice device;  // the card's primary interface GUID, closed
    if (!device.open(0)) {
        // QuorOpenError tells why: no card, no permission, busy, ...
        std::fprintf(stderr, "no card opened: %s\n", quorOpenErrorName(device.lastOpenError()));
        return 1;
    }

    uint32_t version = 0;
    int32_t rc = device.readFpga(&version, 1, 0, 0);
    uint32_t words[4] = {};
    if (rc == QUOR_OK) rc = device.readFpga(words, 4, 0x10, 0);  // one run, in flight together
    if (rc != QUOR_OK) {
        char text[64];
        device.errorCode2String(text, sizeof text, rc);
        std::fprintf(stderr, "readFpga: %d, %s\n", rc, text);
        return 1;
    }
    std::printf("design version %08x, registers 0x10..0x13: %08x %08x %08x %08x\n", version, words[0],
                words[1], words[2], words[3]);
    device.close();  // the destructor would close it as well
    return 0;
}
