/* A program as Microsoft's toolchain builds it (clang for the MSVC target,
 * lld-link, the import libraries QuorUsb.lib and KelBios.lib, no MinGW and no
 * C runtime): the BIOS brings the simulated card up through KelBios.dll, and
 * the flat interface reaches the card through QuorUsb.dll. The exit code
 * names the first step that went wrong (0: all went right). */
#include "KelBios.h"
#include "QuorUsbFlat.h"

typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

static void say(const char* text)
{
    unsigned long n = 0, written = 0;
    while (text[n]) ++n;
    WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static unsigned int run(void)
{
    uint32_t configured = 0, trained = 0, speed = 0, width = 0;
    uint8_t serial[17] = {0};
    uint32_t word = 0;

    if (PCIEKELInitHardwareDriver(10000, &configured, &trained) != PCIEKEL_STATUS_SUCCESS) return 1;
    if (configured != PCIEKEL_SPEED_8_0GT || trained != PCIEKEL_SPEED_8_0GT) return 2;
    if (PCIEKELGetTrainedLink(&speed, &width) != PCIEKEL_STATUS_SUCCESS || speed != 3 || width != 1) return 3;
    if ((uint32_t)PCIEKELEnableOptionRom() != 0x80000007u) return 4;
    if (PCIEKELCloseHardwareDriver() != PCIEKEL_STATUS_SUCCESS) return 5;
    say("msvc-abi: BIOS bring-up through KelBios.dll\r\n");

    if (CreateQuorUSBDevice() != 1) return 6;
    if (!Open(0)) return 7;
    if (ReadSerialNumber(serial, 16) != 0) return 8;
    serial[16] = 0;
    say("msvc-abi: serial ");
    say((const char*)serial);
    say("\r\n");
    Close();
    if (ReadFpga(&word, 1, 0, 0) != 5) return 9;
    say("msvc-abi: flat interface through QuorUsb.dll\r\n");
    return 0;
}

void __stdcall msvcAbiEntry(void)
{
    ExitProcess(run());
}
