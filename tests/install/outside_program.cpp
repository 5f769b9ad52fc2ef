// An outside program built against the installed card library.
#include <QuorUsb.h>

#include <cstdio>
#include <cstring>

int main()
{
    CQuorUSBDevice device;
    char text[64];
    device.errorCode2String(text, sizeof text, 5);
    std::printf("%s\n", text);
    return std::strcmp(text, "Connection to card is not open/cannot be established") == 0 ? 0 : 1;
}
