// The card access library of the KEL PCI Express test card.
//
// One CQuorUSBDevice stands for one USB connection to one card. Every card
// operation returns a card error code (see QuorErrorCode): 0 success, else a
// failure whose text errorCode2String gives.
#ifndef QUORUSB_H
#define QUORUSB_H

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "QuorUsb.h is C++17: compile with -std=c++17 or later"
#endif

#include "quorusb/export.h"
#include "quorusb/guids.h"
#include "quorusb/card_list.h"
#include "quorusb/kit_device.h"
#include "quorusb/usb_types.h"
#include "quorusb/version.h"
#include "QuorUsbFlat.h"

#include <atomic>
#include <cstdint>

// Card error codes.
enum QuorErrorCode : int32_t {
    QUOR_OK = 0,
    QUOR_ERR_PARAMETER = 1,
    QUOR_ERR_SIGNATURE = 2,
    QUOR_ERR_NOT_IMPLEMENTED = 4,
    QUOR_ERR_NOT_OPEN = 5,
    QUOR_ERR_TRANSFER = 6,
    QUOR_ERR_ENDPOINT = 7,
    QUOR_ERR_NO_MEMORY = 8,
    QUOR_ERR_UPDATE_NEEDED = 9,
    QUOR_ERR_TIMEOUT = 10,
    QUOR_ERR_ERASE = 11,
    QUOR_ERR_THREAD = 12,
};

// Called by the interrupt listener for every interrupt from the card.
typedef uint32_t (*InterruptHandlerProc)(void* param);

// Progress of a long card operation: `done` of `total` bytes have gone to the
// card. Returning false asks the operation to stop before its next chunk.
typedef bool (*QuorProgressProc)(void* context, uint64_t done, uint64_t total);

class QUORUSB_API CQuorUSBDevice : public CCyUSBDevice {
public:
    explicit CQuorUSBDevice(void* window = nullptr, GUID interfaceGuid = quor::kit::kPrimaryInterfaceGuid,
                            int openAtOnce = 0);
    CQuorUSBDevice(const CQuorUSBDevice& other);
    CQuorUSBDevice& operator=(const CQuorUSBDevice& other);
    virtual ~CQuorUSBDevice();

    // Text of a card error code into `text`, at most len-1 characters and a
    // terminating zero; the rest of the len bytes are zeroed. Always 0.
    int32_t errorCode2String(char* text, uint32_t len, int32_t code);

    // FPGA registers: `count` 32-bit registers from word `address` (25 bits);
    // `fixed` non-zero uses the same address for every word.
    int32_t readFpga(uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);
    int32_t writeFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);
    // The same, telling in `written` (when not null) how many registers of
    // the run, from the first on, the card took before one failed (`count`
    // on success): the registers of a run are in flight together.
    int32_t writeFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed, uint32_t* written);

    // The microcontroller's memories and special function registers.
    int32_t readDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    int32_t writeDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    int32_t readXDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    int32_t writeXDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    int32_t readSFRData(uint8_t* buffer, uint32_t length);
    int32_t writeSFRData(uint8_t* buffer, uint32_t length);
    // The FPGA done pin (1 = configured) and the board variant (1 = Tarnwing).
    int32_t readFpgaDonePin(uint8_t* out, uint32_t length);
    int32_t isTarnwing(uint8_t* out, uint32_t length);

    // Shows 4 to 64 bytes of text on the display (shorter texts padded with blanks).
    int32_t writeDisplay(const char* text, uint32_t length);

    // I2C: `device` is the bus device address (low 8 bits travel).
    int32_t writeI2C(uint8_t* buffer, uint32_t length, uint32_t device);
    int32_t readI2C(uint8_t* buffer, uint32_t length, uint32_t device);
    int32_t writeReadI2C(uint8_t* buffer, uint32_t length, uint8_t reg, uint32_t device);
    int32_t readBoardRev(uint8_t* out, uint32_t length);
    int32_t writeRefClocks(uint32_t setting);

    // EEPROM (64 KiB) and the card's serial number in it.
    int32_t readEEProm(uint8_t* buffer, uint32_t length, uint32_t address);
    int32_t progEEProm(uint8_t* buffer, uint32_t length, uint32_t address);
    int32_t readSerialNo(uint8_t* buffer, uint32_t length);

    // CPLD registers: writeCpld takes register * 256 + value.
    int32_t writeCpld(uint16_t value);
    int32_t readCpld(uint8_t* buffer, uint32_t length);

    // Device ID codes: `length` must be 4 times the count the card reports,
    // which readIdCodeLength gives.
    int32_t readIdCodeLength(uint8_t* out);
    int32_t readIdCodes(uint8_t* buffer, uint32_t length);

    // Configures the FPGA from a raw configuration stream (.rbf content).
    int32_t progOneFpga(const uint8_t* data, uint32_t size);
    int32_t progFpga(const uint8_t* data, uint32_t size);

    // Microcontroller firmware. runFirmware loads an Intel HEX program (at
    // most 16 data bytes a record; a NUL ends the text) with the 8051 held
    // in reset and lets it run: 1 for a record it cannot read, the 8051 then
    // staying held. progFirmware writes a firmware image file to the flash at
    // 0x4000; readFlash reads `length` bytes of flash in one request.
    int32_t runFirmware(const uint8_t* text, uint32_t length);
    int32_t progFirmware(const uint8_t* image, uint32_t length);
    int32_t readFlash(uint8_t* data, uint32_t length, uint32_t address);
    // Starts the loader program, writes the EEPROM image (at most 65536
    // bytes) from address 0, then the flash image at 0x4000; the first
    // failing step ends it.
    int32_t updateFirmware(const uint8_t* eepromImage, uint32_t eepromLength, const uint8_t* loaderText,
                           uint32_t loaderLength, const uint8_t* flashImage, uint32_t flashLength);
    // The running firmware's version as a host-order word in the 4 bytes.
    int32_t readFirmwareVersion(uint8_t* version, uint32_t length);
    // 0 when the image file's version is the running one, 9 when it is not,
    // 2 for a file without the image header.
    int32_t checkFirmwareVersion(const uint8_t* image, uint32_t length);

    // FPGA images (a header in front of a configuration) and configuration
    // PROMs. checkFpgaVersion compares an image with the design running in
    // the FPGA: 0 equal, 9 only major/minor differ, 1 another design or type.
    int32_t checkFpgaVersion(const uint8_t* image, uint32_t length);
    // Erases one PROM: 0 erased, 10 still erasing after 60 polls (about 2
    // minutes), 11 the erase failed, 5 or 6 a failed request.
    int32_t eraseProm(uint8_t prom);
    // Erases the PROM and fills it with `length` bytes from `data`.
    int32_t progProm(const uint8_t* data, uint32_t length, uint8_t prom);

    // --- interrupt listener -----------------------------------------------
    // A thread of this object that waits on the card's interrupt endpoint
    // (endpointList entry 3) without a time-out and calls the registered
    // handler with the registered parameter for every interrupt; the
    // interrupt's bytes are not passed on. Stop it before closing, reopening
    // or destroying the object.
    // Stores the handler (null: interrupts are consumed, nothing is called)
    // and its parameter, as one pair. Always 0.
    int32_t InterruptRegisterHandler(InterruptHandlerProc handler, void* param);
    // 0 started (or already running), 5 not open, 7 the card has no IN
    // endpoint at entry 3, 12 no thread could be made.
    int32_t InterruptStart();
    // Ends the listener and waits for its thread. 0 ended (also when it had
    // ended before), 12 no listener was ever started.
    int32_t InterruptStop();
    InterruptHandlerProc InterruptHandler();
    void* InterruptParam();
    bool IsInterruptThreadTerminating();
    // type 0: sends `len` bytes of `data` with vendor request 0xAF and returns
    // (and stores in lastError) its result; type 1 InterruptStart, type 2
    // InterruptStop, others nothing: these return lastError as it stands.
    int32_t loadFpga(uint8_t* data, uint32_t len, uint32_t type);
    // Reports the progress of the FPGA configuration stream and of PROM
    // programming to `proc`, after every `everyChunks` chunks (0 counts as 1)
    // and after the last one; null switches it off. When `proc` returns false
    // the FPGA stream stops sending and the done pin then decides the run's
    // result as always (normally 6); a PROM pass stops before its next chunk
    // and ends as one whose chunk failed (6, the closing request not sent).
    void setProgressCallback(QuorProgressProc proc, void* context, uint32_t everyChunks);

protected:
    // One vendor control request on endpoint 0.
    int32_t ctrlReadWrite(CTL_XFER_TGT_TYPE target, CTL_XFER_REQ_TYPE reqType, CTL_XFER_DIR_TYPE direction,
                          uint8_t reqCode, uint16_t value, uint16_t index, uint32_t length, uint8_t* buffer);

    int32_t writeCpldReg(uint8_t reg, uint8_t value);
    int32_t readCpldReg(uint8_t reg, uint8_t* out);

    // The configuration run behind progOneFpga and progFpga.
    int32_t loadAlteraFPGACPLD(const uint8_t* data, uint32_t size);

    // Writes `hold` to the 8051's CPU control register: 1 holds it in reset, 0 lets it run.
    int32_t resetFX2(uint8_t hold);
    // Announces a flash write of `length` bytes at `address`, then sends them in 2048-byte chunks.
    int32_t progFlash(const uint8_t* data, uint32_t length, uint32_t address);

    // FPGA images: the container check (0 good, 2 bad signature, 1 any other
    // fault), gen2 images into the PROMs, gen3 images into the FPGA under the
    // CPLD's control, and that CPLD-controlled run for a raw stream (0 or 7).
    int32_t checkFpgaImage(const uint8_t* image, uint32_t length);
    int32_t progGen2Fpga(const uint8_t* image, uint32_t length);
    int32_t progGen3Fpga(const uint8_t* image, uint32_t length);
    int32_t progAlteraFPGA(const uint8_t* stream, uint32_t size);

    std::atomic<bool> interruptThreadTerminating{false};
    void* threadHandle = nullptr;
    InterruptHandlerProc interruptHandler = nullptr;
    void* interruptParam = nullptr;

    // Reports that chunk `chunk` (0-based) of `chunks` has gone, `done` of
    // `total` bytes; false when the caller asked to stop. Free when no
    // callback is set.
    bool progressGoesOn(uint64_t chunk, uint64_t chunks, uint64_t done, uint64_t total)
    {
        return !progressProc_ || reportProgress(chunk, chunks, done, total);
    }

private:
    bool reportProgress(uint64_t chunk, uint64_t chunks, uint64_t done, uint64_t total);
    QuorProgressProc progressProc_ = nullptr;
    void* progressContext_ = nullptr;
    uint32_t progressEvery_ = 1;

    void copyOwnFields(const CQuorUSBDevice& other);
    int32_t vendorIn(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* buffer);
    int32_t vendorOut(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* buffer);
    int32_t readSfrBlock(uint8_t (&block)[10]);
    int32_t eepromRange(uint8_t request, CTL_XFER_DIR_TYPE direction, uint8_t* buffer, uint32_t length,
                        uint32_t address);
    void afterConfiguration();
    // The listener's thread body, on the endpoint InterruptStart chose.
    void interruptThreadProc(UsbEndpoint* endpoint, const OperationScope& scope);
    // Stops and releases this object's listener thread, if it has one.
    void endListener();
    void copyListenerFields(const CQuorUSBDevice& other);
};

#endif
