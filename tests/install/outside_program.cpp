// An outside program built against the installed card library.
#include <QuorUsb.h>

#include <cstdio>
#include <cstring>

int main()
{
    // The library it runs with is the one it was compiled against.
    if (QuorUsbVersion() != QUORUSB_VERSION || std::strcmp(QuorUsbVersionString(), QUORUSB_VERSION_STRING) != 0) {
        std::printf("compiled against %s, running with %s\n", QUORUSB_VERSION_STRING, QuorUsbVersionString());
        return 1;
    }
    CQuorUSBDevice device;
    char text[64];
    device.errorCode2String(text, sizeof text, 5);
    std::printf("%s\n", text);
    return std::strcmp(text, "Connection to card is not open/cannot be established") == 0 ? 0 : 1;
}
