// A program on the shared card library that touches every setting read from
// the environment: backend, USB IDs, capture. settings_warning.sh runs it
// with wrong settings and reads what it prints.
#include "QuorUsb.h"

#include <cstdio>

int main()
{
    for (int round = 0; round < 2; ++round) {  // a second round must print nothing new
        CQuorUSBDevice device;
        const unsigned count = device.deviceCount();
        CQuorUSBDevice fallback(nullptr, quor::kit::kFallbackInterfaceGuid);
        fallback.deviceCount();
        bool opened = device.open(0);
        if (opened) {
            uint8_t done = 0;
            device.readFpgaDonePin(&done, 1);
            device.close();
        }
        std::printf("cards=%u opened=%d\n", count, opened ? 1 : 0);
    }
    return 0;
}
