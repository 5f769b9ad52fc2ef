/* The BIOS of the KEL PCI Express test card: brings the card and its link up
 * and serves the configuration requests that the system under test sends.
 * Every step, request and completion is written to "Logs/kelbios.log".
 *
 * The functions have C names and the C calling convention; this header
 * compiles as C and as C++ (the device class is for C++ callers only). */
#ifndef KELBIOS_H
#define KELBIOS_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(KELBIOS_STATIC)
#    define KELBIOS_API
#  elif defined(KELBIOS_BUILDING_LIBRARY)
#    define KELBIOS_API __declspec(dllexport)
#  else
#    define KELBIOS_API __declspec(dllimport)
#  endif
#else
#  define KELBIOS_API __attribute__((visibility("default")))
#endif

/* Status of every export: 0 success, every failure has the top bit set. */
typedef enum _PCIEKEL_STATUS_t {
    PCIEKEL_STATUS_SUCCESS = 0,
    PCIEKEL_STATUS_CONFIG_FILE_ERROR = (int)0x80000001u,
    PCIEKEL_STATUS_HW_INIT_FAILED = (int)0x80000004u,
    PCIEKEL_STATUS_NOT_SUPPORTED = (int)0x80000007u,
    PCIEKEL_STATUS_REG_WRITE_FAILED = (int)0x80000008u,
    PCIEKEL_STATUS_REG_READ_FAILED = (int)0x80000009u,
    PCIEKEL_STATUS_TIMEOUT = (int)0x8000000Cu
} _PCIEKEL_STATUS_t;

/* Link speed codes. */
#define PCIEKEL_SPEED_2_5GT 1u
#define PCIEKEL_SPEED_5_0GT 2u
#define PCIEKEL_SPEED_8_0GT 3u

#ifdef __cplusplus
extern "C" {
#endif

/* Brings the card up: USB connection (retried for `timeout` ms), FPGA image
 * "gen3_ex_kel.rbf", link settings from "kelbios.ini", link training (again
 * up to `timeout` ms). Both output words are set to 1 on entry, then to the
 * configured speed and the trained speed. */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELInitHardwareDriver(uint32_t timeout, uint32_t* configuredSpeedOut,
                                                        uint32_t* linkSpeedOut);

/* Reports a completion time-out error the card recorded, shows "Stop" and
 * closes the USB connection. */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELCloseHardwareDriver(void);

/* Waits up to `timeout` ms for the next configuration request and returns its
 * four header words (16 bytes). `knownSpeed` is compared with the link's
 * current speed code, which goes to `currentSpeedOut`. */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELReadConfigRequest(uint32_t reserved, uint32_t timeout, uint32_t* lengthOut,
                                                       uint32_t* wordsOut, const uint32_t* knownSpeed,
                                                       uint32_t* currentSpeedOut);

/* Hands the card the completion (byteCount / 4 words), has it sent and waits
 * up to `timeout` ms until it has gone. */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELWriteConfigCompletion(const uint32_t* words, uint32_t byteCount,
                                                           uint32_t timeout);

/* The link as it trained: speed code (1, 2, 3) and number of lanes, read
 * from the card now. PCIEKEL_STATUS_REG_READ_FAILED when the card cannot be
 * read (no initialisation, connection closed); the outputs are then kept. */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELGetTrainedLink(uint32_t* speedOut, uint32_t* widthOut);

/* Not supported by this card: each returns PCIEKEL_STATUS_NOT_SUPPORTED and
 * reads no argument. C++ callers may pass any arguments; C callers pass none
 * (a prototype, so that C compiles with -Wstrict-prototypes). */
#ifdef __cplusplus
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELEnableOptionRom(...);
KELBIOS_API _PCIEKEL_STATUS_t PCIKEELDisableOptionRom(...);
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELSetOptionRomLocation(...);
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELProgramOptionRomContents(...);
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELGenerateTLP(...);
#else
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELEnableOptionRom(void);
KELBIOS_API _PCIEKEL_STATUS_t PCIKEELDisableOptionRom(void);
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELSetOptionRomLocation(void);
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELProgramOptionRomContents(void);
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELGenerateTLP(void);
#endif

#ifdef __cplusplus
}

#include "QuorUsb.h"

/* The BIOS's card device: the card library's device with register accessors
 * that answer in BIOS statuses. */
class KELBIOS_API CQuorUSBKelBiosDevice : public CQuorUSBDevice {
public:
    explicit CQuorUSBKelBiosDevice(void* window = nullptr, GUID interfaceGuid = quor::kit::kPrimaryInterfaceGuid,
                                   int openAtOnce = 0);
    CQuorUSBKelBiosDevice(const CQuorUSBKelBiosDevice& other);
    CQuorUSBKelBiosDevice& operator=(const CQuorUSBKelBiosDevice& other);
    virtual ~CQuorUSBKelBiosDevice();

    /* One register word: 0, or PCIEKEL_STATUS_REG_WRITE_FAILED / _READ_FAILED. */
    _PCIEKEL_STATUS_t RegWrite(uint32_t address, uint32_t value);
    _PCIEKEL_STATUS_t RegRead(uint32_t address, uint32_t* value);
};
#endif

#endif
