/** @file KelBios.h
 * The BIOS of the KEL PCI Express test card: brings the card and its link up
 * and serves the configuration requests that the system under test sends.
 * Every step, request and completion is written to "Logs/kelbios.log".
 *
 * The functions have C names and the C calling convention; this header
 * compiles as C and as C++ (the device class is for C++ callers only).
 * Every function returns a _PCIEKEL_STATUS_t (@ref result_codes).
 *
 * Example: @ref example_serve_requests.
 */
#ifndef KELBIOS_H
#define KELBIOS_H

#include <stdint.h>

/** @def KELBIOS_API
 * Marks the BIOS library's exported names (imported by callers on Windows;
 * KELBIOS_STATIC for the static archive). */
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

/** Status of every export and of the device class's register accessors: 0
 * success, every failure has the top bit set (negative as a signed 32-bit
 * number). The card error code behind a register failure is not kept. */
typedef enum _PCIEKEL_STATUS_t {
    PCIEKEL_STATUS_SUCCESS = 0,                        /**< The operation succeeded. */
    PCIEKEL_STATUS_CONFIG_FILE_ERROR = (int)0x80000001u, /**< "kelbios.ini" could not be read to its end;
                                                          PCIEKELInitHardwareDriver does not pass it on. */
    PCIEKEL_STATUS_HW_INIT_FAILED = (int)0x80000004u,  /**< The hardware could not be brought up: no device
                                                          object, no USB connection within the time-out,
                                                          FPGA image file not found, FPGA configuration
                                                          failed or not configured after loading, link not
                                                          up within the time-out. */
    PCIEKEL_STATUS_NOT_SUPPORTED = (int)0x80000007u,   /**< One of the five unsupported entry points was called. */
    PCIEKEL_STATUS_REG_WRITE_FAILED = (int)0x80000008u, /**< An FPGA register write failed (any card error). */
    PCIEKEL_STATUS_REG_READ_FAILED = (int)0x80000009u, /**< An FPGA register read failed (any card error). */
    PCIEKEL_STATUS_TIMEOUT = (int)0x8000000Cu          /**< No configuration request arrived, or a completion
                                                          was not sent, within the caller's time-out; also
                                                          PCIEKELCloseHardwareDriver's result when the card
                                                          reports a completion time-out error. */
} _PCIEKEL_STATUS_t;

/** Link speed code 1: 2.5 GT/s (also a link whose speed field is none of the three). */
#define PCIEKEL_SPEED_2_5GT 1u
/** Link speed code 2: 5.0 GT/s. */
#define PCIEKEL_SPEED_5_0GT 2u
/** Link speed code 3: 8.0 GT/s. */
#define PCIEKEL_SPEED_8_0GT 3u

#ifdef __cplusplus
extern "C" {
#endif

/** Brings the card up: USB connection (retried every 200 ms for `timeout`
 * ms), FPGA image "gen3_ex_kel.rbf" (unless this process loaded the same
 * one), link settings from "kelbios.ini", link training (again up to
 * `timeout` ms). Files are found relative to the current directory.
 * @param timeout milliseconds for the connection and again for the link.
 * @param configuredSpeedOut set to 1 on entry, then to the configured speed code.
 * @param linkSpeedOut set to 1 on entry, then to the trained speed code.
 * @return PCIEKEL_STATUS_SUCCESS; PCIEKEL_STATUS_HW_INIT_FAILED;
 *         PCIEKEL_STATUS_REG_READ_FAILED or PCIEKEL_STATUS_REG_WRITE_FAILED
 *         when a register access fails.
 * @threadsbios */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELInitHardwareDriver(uint32_t timeout, uint32_t* configuredSpeedOut,
                                                        uint32_t* linkSpeedOut);

/** Reports a completion time-out error the card recorded, shows "Stop",
 * writes out the log and closes the USB connection.
 * @return PCIEKEL_STATUS_SUCCESS; PCIEKEL_STATUS_TIMEOUT when the card
 *         recorded a completion time-out; PCIEKEL_STATUS_REG_READ_FAILED or
 *         PCIEKEL_STATUS_REG_WRITE_FAILED when a register access fails.
 * @threadsbios */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELCloseHardwareDriver(void);

/** Waits for the next configuration request and returns its header.
 * @param reserved not read.
 * @param timeout milliseconds to wait for a request.
 * @param lengthOut receives the request's length in bytes (16).
 * @param wordsOut receives the four header words, byte 0 of the packet in
 *        bits 31..24 of word 0.
 * @param knownSpeed the speed code the caller knows; compared with the
 *        link's current one.
 * @param currentSpeedOut receives the link's current speed code.
 * @return PCIEKEL_STATUS_SUCCESS; PCIEKEL_STATUS_TIMEOUT no request within
 *         `timeout`; PCIEKEL_STATUS_REG_READ_FAILED or
 *         PCIEKEL_STATUS_REG_WRITE_FAILED when a register access fails.
 * @threadsbios */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELReadConfigRequest(uint32_t reserved, uint32_t timeout, uint32_t* lengthOut,
                                                       uint32_t* wordsOut, const uint32_t* knownSpeed,
                                                       uint32_t* currentSpeedOut);

/** Hands the card the completion, has it sent and waits until it has gone.
 * @param words the completion's words, byte 0 in bits 31..24 of word 0.
 * @param byteCount the completion's length in bytes (byteCount / 4 words).
 * @param timeout milliseconds to wait until it has gone.
 * @return PCIEKEL_STATUS_SUCCESS; PCIEKEL_STATUS_TIMEOUT not sent within
 *         `timeout`; PCIEKEL_STATUS_REG_READ_FAILED or
 *         PCIEKEL_STATUS_REG_WRITE_FAILED when a register access fails.
 * @threadsbios */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELWriteConfigCompletion(const uint32_t* words, uint32_t byteCount,
                                                           uint32_t timeout);

/** The link as it trained, read from the card now.
 * @param speedOut receives the speed code (1, 2, 3).
 * @param widthOut receives the number of lanes.
 * @return PCIEKEL_STATUS_SUCCESS; PCIEKEL_STATUS_REG_READ_FAILED when the
 *         card cannot be read (no initialisation, connection closed); the
 *         outputs are then kept.
 * @threadsbios */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELGetTrainedLink(uint32_t* speedOut, uint32_t* widthOut);

/* Not supported by this card: each returns PCIEKEL_STATUS_NOT_SUPPORTED and
 * reads no argument. C++ callers may pass any arguments; C callers pass none
 * (a prototype, so that C compiles with -Wstrict-prototypes). */
#ifdef __cplusplus
/** Not supported by this card; reads no argument.
 * @return PCIEKEL_STATUS_NOT_SUPPORTED. @threadsany */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELEnableOptionRom(...);
/** Not supported by this card; reads no argument.
 * @return PCIEKEL_STATUS_NOT_SUPPORTED. @threadsany */
KELBIOS_API _PCIEKEL_STATUS_t PCIKEELDisableOptionRom(...);
/** Not supported by this card; reads no argument.
 * @return PCIEKEL_STATUS_NOT_SUPPORTED. @threadsany */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELSetOptionRomLocation(...);
/** Not supported by this card; reads no argument.
 * @return PCIEKEL_STATUS_NOT_SUPPORTED. @threadsany */
KELBIOS_API _PCIEKEL_STATUS_t PCIEKELProgramOptionRomContents(...);
/** Not supported by this card; reads no argument.
 * @return PCIEKEL_STATUS_NOT_SUPPORTED. @threadsany */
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

/** The BIOS's card device: the card library's device with register accessors
 * that answer in BIOS statuses. It adds no data.
 * @par Threads
 * As CQuorUSBDevice (@ref threads). */
class KELBIOS_API CQuorUSBKelBiosDevice : public CQuorUSBDevice {
public:
    /** As CQuorUSBDevice's constructor.
     * @param window a window for device-change messages (Windows), or null.
     * @param interfaceGuid the cards' device interface GUID.
     * @param openAtOnce non-zero: open card 0 at once.
     * @threadsany */
    explicit CQuorUSBKelBiosDevice(void* window = nullptr, GUID interfaceGuid = quor::kit::kPrimaryInterfaceGuid,
                                   int openAtOnce = 0);
    /** As CQuorUSBDevice's copy constructor.
     * @param other the object to copy. @threadsdevice */
    CQuorUSBKelBiosDevice(const CQuorUSBKelBiosDevice& other);
    /** As CQuorUSBDevice's assignment.
     * @param other the object to copy. @return this object. @threadsdevice */
    CQuorUSBKelBiosDevice& operator=(const CQuorUSBKelBiosDevice& other);
    /** As CQuorUSBDevice's destructor. @threadsdevice */
    virtual ~CQuorUSBKelBiosDevice();

    /** Writes one FPGA register word (CQuorUSBDevice::writeFpga, count 1).
     * @param address the register's word address. @param value the word.
     * @return PCIEKEL_STATUS_SUCCESS or PCIEKEL_STATUS_REG_WRITE_FAILED.
     * @threadsdevice */
    _PCIEKEL_STATUS_t RegWrite(uint32_t address, uint32_t value);
    /** Reads one FPGA register word (CQuorUSBDevice::readFpga, count 1).
     * @param address the register's word address. @param value receives the word.
     * @return PCIEKEL_STATUS_SUCCESS or PCIEKEL_STATUS_REG_READ_FAILED.
     * @threadsdevice */
    _PCIEKEL_STATUS_t RegRead(uint32_t address, uint32_t* value);
};
#endif

#endif
