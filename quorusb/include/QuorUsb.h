/** @file QuorUsb.h
 * The card access library of the KEL PCI Express test card (C++17).
 *
 * One CQuorUSBDevice stands for one USB connection to one card. Every card
 * operation returns a card error code (see QuorErrorCode): 0 success, else a
 * failure whose text errorCode2String gives. The flat C interface
 * (QuorUsbFlat.h) works on one library-wide device of this class.
 *
 * Example: @ref example_read_register, @ref example_configure_fpga.
 */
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

/** Card error codes: the result of every card operation of CQuorUSBDevice
 * and of the flat functions that forward to one. The text in quotes is what
 * CQuorUSBDevice::errorCode2String gives; any other code gives "Unknown error
 * code". Each operation says which codes it returns (@ref result_codes). */
enum QuorErrorCode : int32_t {
    QUOR_OK = 0,                 ///< "No error occurred": success.
    QUOR_ERR_PARAMETER = 1,      ///< "Parameter out of range": a bad argument, found before anything was sent.
    QUOR_ERR_SIGNATURE = 2,      ///< "Invalid/missing signature in EEPROM/bix file": an FPGA image or firmware file without its header magic.
    QUOR_ERR_NOT_IMPLEMENTED = 4,///< "Not yet implemented".
    QUOR_ERR_NOT_OPEN = 5,       ///< "Connection to card is not open/cannot be established": the object is closed; nothing was sent.
    QUOR_ERR_TRANSFER = 6,       ///< "Problem during data transfer to/from card": a transfer failed, timed out, was cancelled (close, unplug) or moved another number of bytes than asked.
    QUOR_ERR_ENDPOINT = 7,       ///< "Endpoint configuration problem": an endpoint the operation needs is missing or not of the expected type and address.
    QUOR_ERR_NO_MEMORY = 8,      ///< "Could not alloc memory".
    QUOR_ERR_UPDATE_NEEDED = 9,  ///< "Update is needed": an image or firmware file of another version than the one running.
    QUOR_ERR_TIMEOUT = 10,       ///< "Timeout e.g. during erasing PROMs".
    QUOR_ERR_ERASE = 11,         ///< "Problem during erasing PROMs".
    QUOR_ERR_THREAD = 12,        ///< "Thread creation failed": the interrupt listener could not be started, or there is none to stop.
};

/** Called by the interrupt listener, on the listener's thread, for every
 * interrupt from the card (CQuorUSBDevice::InterruptRegisterHandler). It
 * receives the registered parameter; its result is ignored. It may call
 * InterruptStop() on its own device to end the listener after it returns. */
typedef uint32_t (*InterruptHandlerProc)(void* param);

/** Progress of a long card operation, called on the thread that runs it:
 * `done` of `total` bytes have gone to the card (`context` as registered with
 * CQuorUSBDevice::setProgressCallback). Returning false asks the operation to
 * stop before its next chunk. */
typedef bool (*QuorProgressProc)(void* context, uint64_t done, uint64_t total);

/** One USB connection to one KEL card, with the card's operations.
 *
 * Made closed (unless `openAtOnce` is set); open(0) connects it to the first
 * card. Every card operation first checks that the object is open (else 5,
 * QUOR_ERR_NOT_OPEN) and returns a card error code (QuorErrorCode).
 * Operations are synchronous: they return when their transfers have
 * completed, failed or timed out (10 s by default).
 *
 * Copies share the connection: the card stays open until the last copy has
 * closed, so a copy never uses released objects. A copy has no interrupt
 * listener of its own.
 *
 * @par Threads
 * One thread drives an object, one call at a time. The interrupt listener
 * (InterruptStart()) is a second thread of the object. close(), open(),
 * assignment and the destructor may come from another thread: they end the
 * transfers of calls in flight (which then return 6) and wait for them to
 * leave before releasing anything. Copies on different threads may work at
 * once: a register command and its reply, and each control request, are one
 * unit on the shared connection. See @ref threads.
 *
 * @include read_register.cpp
 */
class QUORUSB_API CQuorUSBDevice : public CCyUSBDevice {
public:
    /** Makes a device object for the cards under `interfaceGuid`.
     * @param window a window to register for device arrival and removal
     *        messages (Windows), or null.
     * @param interfaceGuid the cards' device interface GUID; the card's
     *        primary GUID by default.
     * @param openAtOnce non-zero: open card 0 at once, as open(0).
     * @threadsany */
    explicit CQuorUSBDevice(void* window = nullptr, GUID interfaceGuid = quor::kit::kPrimaryInterfaceGuid,
                            int openAtOnce = 0);
    /** A second object on the same connection (shared until both have let
     * go), with the same interrupt handler, parameter and progress callback,
     * and no listener thread.
     * @param other the object to copy.
     * @threadsdevice */
    CQuorUSBDevice(const CQuorUSBDevice& other);
    /** Stops this object's listener, lets go of its connection and shares
     * `other`'s, as the copy constructor does.
     * @param other the object to copy.
     * @return this object.
     * @threadsdevice */
    CQuorUSBDevice& operator=(const CQuorUSBDevice& other);
    /** Stops the interrupt listener, ends calls in flight on other threads and
     * closes the connection (the card stays open for copies). @threadsdevice */
    virtual ~CQuorUSBDevice();

    /** Text of a card error code (see QuorErrorCode).
     * @param text receives at most len-1 characters and a terminating zero;
     *        the rest of the len bytes are zeroed.
     * @param len size of `text` in bytes.
     * @param code the card error code.
     * @return 0, always.
     * @threadsany */
    int32_t errorCode2String(char* text, uint32_t len, int32_t code);

    /** Reads FPGA registers: one command on bulk endpoint 0x04 and one reply
     * on 0x82 per register; the registers of a run are in flight together.
     * @param data receives `count` words in host order. After a failure the
     *        words from the failing register on keep what they held.
     * @param count number of registers, at least 1.
     * @param address word address of the first register (25 bits).
     * @param fixed non-zero: every word uses `address` (a FIFO register);
     *        0: the address goes up by one per word.
     * @return 0; 1 count 0, a null `data` or an address run beyond 25 bits;
     *         5 not open; 6 a command or reply failed, or close() on
     *         another thread ended the run; 7 the card lacks endpoint 0x04
     *         or 0x82; 8 no memory for the run.
     * @threadsdevice */
    int32_t readFpga(uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);
    /** Writes FPGA registers: one command on bulk endpoint 0x04 per register.
     * @param data `count` words in host order; not modified.
     * @param count number of registers, at least 1.
     * @param address word address of the first register (25 bits).
     * @param fixed non-zero: every word goes to `address`; 0: the address
     *        goes up by one per word.
     * @return the codes of readFpga().
     * @threadsdevice */
    int32_t writeFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);
    /** writeFpga(), telling how far the run got (since 1.2.0).
     * @param data `count` words in host order; not modified.
     * @param count number of registers, at least 1.
     * @param address word address of the first register (25 bits).
     * @param fixed as for writeFpga().
     * @param written when not null, receives how many registers of the run,
     *        from the first on, the card took before one failed (`count` on
     *        success): the registers of a run are in flight together.
     * @return the codes of readFpga().
     * @threadsdevice */
    int32_t writeFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed, uint32_t* written);
    /** @name Microcontroller memories
     * One vendor control request each; the card's firmware answers. A wrong
     * `length` gives 1 before anything is sent.
     * @{ */
    /** Reads one byte of the 8051's DATA memory (request 0xAE).
     * @param buffer receives the byte. @param length must be 1.
     * @param address the DATA address.
     * @return 0; 1 length not 1; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    /** Writes one byte of the 8051's DATA memory (request 0xAE).
     * @param buffer the byte. @param length must be 1.
     * @param address the DATA address.
     * @return 0; 1 length not 1; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    /** Reads one byte of the 8051's XDATA memory (request 0xA3).
     * @param buffer receives the byte. @param length must be 1.
     * @param address the XDATA address.
     * @return 0; 1 length not 1; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readXDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    /** Writes one byte of the 8051's XDATA memory (request 0xA3).
     * @param buffer the byte. @param length must be 1.
     * @param address the XDATA address.
     * @return 0; 1 length not 1; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeXDataByte(uint8_t* buffer, uint32_t length, uint32_t address);
    /** Reads the 10-byte block of special function registers (request 0xB8).
     * @param buffer receives 10 bytes. @param length must be 10.
     * @return 0; 1 length not 10; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readSFRData(uint8_t* buffer, uint32_t length);
    /** Writes the 10-byte block of special function registers (request 0xB8).
     * @param buffer 10 bytes. @param length must be 10.
     * @return 0; 1 length not 10; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeSFRData(uint8_t* buffer, uint32_t length);
    /** The FPGA's done pin, from the SFR block.
     * @param out receives 1 when the FPGA is configured, else 0.
     * @param length must be 1.
     * @return 0; 1 length not 1 or `out` null; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readFpgaDonePin(uint8_t* out, uint32_t length);
    /** The board variant, from the SFR block.
     * @param out receives 1 on a Tarnwing board, else 0.
     * @param length must be 1.
     * @return 0; 1 length not 1 or `out` null; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t isTarnwing(uint8_t* out, uint32_t length);
    /** @} */

    /** @name Peripherals
     * @{ */
    /** Shows text on the card's display (request 0xB1).
     * @param text the characters; may be null only with length 0.
     * @param length 4 to 64 bytes are sent: shorter texts are padded with
     *        blanks, longer ones cut.
     * @return 0; 1 `text` null with a non-zero length; 5 not open; 6 the
     *         request failed.
     * @threadsdevice */
    int32_t writeDisplay(const char* text, uint32_t length);

    /** Writes bytes to an I2C device (request 0xAD).
     * @param buffer the bytes. @param length their number.
     * @param device the bus device address (its low 8 bits travel).
     * @return 0; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeI2C(uint8_t* buffer, uint32_t length, uint32_t device);
    /** Reads bytes from an I2C device (request 0xAD).
     * @param buffer receives the bytes. @param length their number.
     * @param device the bus device address (its low 8 bits travel).
     * @return 0; 5 not open; 6 the request failed or the card sent fewer bytes.
     * @threadsdevice */
    int32_t readI2C(uint8_t* buffer, uint32_t length, uint32_t device);
    /** Writes a register number to an I2C device and reads bytes back, in one
     * request (0xBA).
     * @param buffer receives the bytes. @param length their number.
     * @param reg the device's register number.
     * @param device the bus device address (its low 8 bits travel).
     * @return 0; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeReadI2C(uint8_t* buffer, uint32_t length, uint8_t reg, uint32_t device);
    /** The board revision from the status port (I2C device 0x27; four
     * requests, not atomic against other requests to that device).
     * @param out receives the revision byte. @param length ignored.
     * @return 0; 1 `out` null; 5 not open; 6 a request failed.
     * @threadsdevice */
    int32_t readBoardRev(uint8_t* out, uint32_t length);
    /** Sets the reference clocks (request 0xB9).
     * @param setting the clock setting word.
     * @return 0; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeRefClocks(uint32_t setting);

    /** Reads the card's EEPROM (64 KiB, request 0xA2).
     * @param buffer receives the bytes. @param length their number.
     * @param address the first byte's address.
     * @return 0; 1 address + length beyond 65536; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readEEProm(uint8_t* buffer, uint32_t length, uint32_t address);
    /** Writes the card's EEPROM (64 KiB, request 0xA2).
     * @param buffer the bytes. @param length their number.
     * @param address the first byte's address.
     * @return 0; 1 address + length beyond 65536; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t progEEProm(uint8_t* buffer, uint32_t length, uint32_t address);
    /** The card's serial number: the 16 EEPROM bytes at 0xFC08.
     * @param buffer receives 16 bytes. @param length must be 16.
     * @return 0; 1 length not 16; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readSerialNo(uint8_t* buffer, uint32_t length);

    /** Writes a CPLD register (request 0xB7).
     * @param value register number * 256 + the byte to write.
     * @return 0; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeCpld(uint16_t value);
    /** Reads the CPLD registers from register 0 on (request 0xB7).
     * @param buffer receives `length` bytes. @param length at most 4.
     * @return 0; 1 length above 4; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readCpld(uint8_t* buffer, uint32_t length);

    /** The number of the card's device ID codes (request 0xB3).
     * @param out receives the count (one byte).
     * @return 0; 1 `out` null; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readIdCodeLength(uint8_t* out);
    /** The card's device ID codes, 4 bytes each, most significant byte first
     * (requests 0xB3, then 0xB4; not atomic against other requests).
     * @param buffer receives the codes.
     * @param length must be 4 times the count readIdCodeLength() gives.
     * @return 0; 1 length does not match the count; 5 not open; 6 a request failed.
     * @threadsdevice */
    int32_t readIdCodes(uint8_t* buffer, uint32_t length);
    /** @} */

    /** @name FPGA configuration
     * @{ */
    /** Configures the FPGA from a raw configuration stream (.rbf content):
     * a 1 s pause, the stream in 512-byte chunks on bulk endpoint 0x08, then
     * done-pin polls and the design's set-up. Progress goes to the
     * setProgressCallback() callback. Example: @ref example_configure_fpga.
     * @param data the stream. @param size its length in bytes.
     * @return 0 configured; 5 not open; 6 the FPGA did not report configured
     *         (a chunk failed, the callback stopped the stream, or the stream
     *         was refused); 7 the card lacks endpoint 0x08.
     * @threadsdevice */
    int32_t progOneFpga(const uint8_t* data, uint32_t size);
    /** The same as progOneFpga().
     * @param data the stream. @param size its length in bytes.
     * @return as progOneFpga().
     * @threadsdevice */
    int32_t progFpga(const uint8_t* data, uint32_t size);
    /** @} */

    /** @name Microcontroller firmware
     * @{ */
    /** Loads an Intel HEX program into the 8051's RAM with the 8051 held in
     * reset, then lets it run.
     * @param text the HEX text, at most 16 data bytes a record; a NUL ends it.
     * @param length the text's length in bytes.
     * @return 0; 1 a record the loader cannot read (the 8051 then stays
     *         held); 5 not open; 6 a request failed.
     * @threadsdevice */
    int32_t runFirmware(const uint8_t* text, uint32_t length);
    /** Writes a firmware image file to the flash at 0x4000.
     * @param image the file's bytes. @param length their number.
     * @return 0; 5 not open; 6 a request failed.
     * @threadsdevice */
    int32_t progFirmware(const uint8_t* image, uint32_t length);
    /** Reads flash in one request (0xAB).
     * @param data receives the bytes. @param length their number.
     * @param address the flash address.
     * @return 0; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readFlash(uint8_t* data, uint32_t length, uint32_t address);
    /** Starts the loader program, writes the EEPROM image from address 0,
     * then the flash image at 0x4000; the first failing step ends it.
     * @param eepromImage the EEPROM image. @param eepromLength its length, at most 65536.
     * @param loaderText the loader's Intel HEX text. @param loaderLength its length.
     * @param flashImage the flash image. @param flashLength its length.
     * @return 0, or the first failing step's code (1, 5, 6).
     * @threadsdevice */
    int32_t updateFirmware(const uint8_t* eepromImage, uint32_t eepromLength, const uint8_t* loaderText,
                           uint32_t loaderLength, const uint8_t* flashImage, uint32_t flashLength);
    /** The running firmware's version (request 0xA1).
     * @param version receives the version as a host-order 32-bit word.
     * @param length must be 4.
     * @return 0; 1 length not 4; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readFirmwareVersion(uint8_t* version, uint32_t length);
    /** Compares a firmware image file with the running firmware.
     * @param image the file's bytes. @param length their number.
     * @return 0 the same version; 9 another version; 2 a file without the
     *         image header; 5 not open; 6 the version read failed.
     * @threadsdevice */
    int32_t checkFirmwareVersion(const uint8_t* image, uint32_t length);
    /** @} */

    /** @name FPGA images and configuration PROMs
     * An image is a header in front of a configuration: gen2 images go into
     * the PROMs, gen3 images into the FPGA under the CPLD's control.
     * @{ */
    /** Compares an image with the design running in the FPGA.
     * @param image the image file's bytes. @param length their number.
     * @return 0 the same version; 9 only major or minor version differ; 1
     *         another design or image type, or a bad image; 2 an image
     *         without the header magic; 5 not open; 6 the version read failed.
     * @threadsdevice */
    int32_t checkFpgaVersion(const uint8_t* image, uint32_t length);
    /** Erases one configuration PROM, polling its status every 2 s (up to
     * about 2 minutes).
     * @param prom the PROM's number.
     * @return 0 erased; 10 still erasing after 60 polls; 11 the erase
     *         failed; 5 not open; 6 a request failed.
     * @threadsdevice */
    int32_t eraseProm(uint8_t prom);
    /** Erases a PROM and fills it from `data` on bulk endpoint 0x08; progress
     * goes to the setProgressCallback() callback.
     * @param data the PROM's contents. @param length their number of bytes.
     * @param prom the PROM's number.
     * @return 0; the eraseProm() code; 7 the card lacks endpoint 0x08; 6 a
     *         chunk failed or the callback stopped the run; 5 not open.
     * @threadsdevice */
    int32_t progProm(const uint8_t* data, uint32_t length, uint8_t prom);
    /** @} */

    /** @name Interrupt listener
     * A thread of this object that waits on the card's interrupt endpoint
     * (endpointList entry 3) without a time-out and calls the registered
     * handler with the registered parameter for every interrupt; the
     * interrupt's bytes are not passed on. Stop it before closing or
     * reopening the object; the destructor and assignment stop it, and
     * close() from any thread makes it end.
     * @{ */
    /** Stores the handler and its parameter, as one pair the listener reads
     * before each call.
     * @param handler called for every interrupt; null: interrupts are
     *        consumed and nothing is called.
     * @param param passed to the handler.
     * @return 0, always.
     * @threadsany */
    int32_t InterruptRegisterHandler(InterruptHandlerProc handler, void* param);
    /** Starts the listener thread (one per object), one priority step above
     * normal where the system allows it.
     * @return 0 started, or already running; 5 not open; 7 the card has no
     *         IN endpoint at entry 3; 12 no thread could be made.
     * @threadsdevice Also from the handler, after InterruptStop() there. */
    int32_t InterruptStart();
    /** Ends the listener and waits for its thread (within a few tens of
     * milliseconds). From inside the handler it returns at once and the
     * thread ends when the handler returns.
     * @return 0 ended (also when it had ended before); 12 no listener was
     *         ever started.
     * @threadsdevice Also from the handler. */
    int32_t InterruptStop();
    /** The registered handler. @return the handler, or null. @threadsany */
    InterruptHandlerProc InterruptHandler();
    /** The registered parameter. @return the parameter. @threadsany */
    void* InterruptParam();
    /** Whether the listener has been asked to end.
     * @return true after InterruptStop() until the next InterruptStart().
     * @threadsany */
    bool IsInterruptThreadTerminating();
    /** The listener and request 0xAF by mode.
     * @param data type 0: the bytes to send. @param len their number.
     * @param type 0 sends `len` bytes of `data` with vendor request 0xAF; 1
     *        InterruptStart(); 2 InterruptStop(); others nothing.
     * @return type 0: the request's code (0, 5, 6); other types: the last
     *         result of the library's multi-step operations as it stands.
     * @threadsdevice */
    int32_t loadFpga(uint8_t* data, uint32_t len, uint32_t type);
    /** @} */

    /** Reports the progress of the FPGA configuration stream and of PROM
     * programming to `proc`. When `proc` returns false the FPGA stream stops
     * sending and the done pin then decides the run's result as always
     * (normally 6); a PROM pass stops before its next chunk and ends as one
     * whose chunk failed (6, the closing request not sent).
     * @param proc called on the thread of the operation; null switches
     *        progress off.
     * @param context passed to `proc`.
     * @param everyChunks call after every this many chunks (0 counts as 1)
     *        and after the last one.
     * @threadsdevice */
    void setProgressCallback(QuorProgressProc proc, void* context, uint32_t everyChunks);

protected:
    /** One vendor control request on endpoint 0, for derived device classes.
     * @param target recipient (TGT_DEVICE for the card's requests).
     * @param reqType request type (REQ_VENDOR for the card's requests).
     * @param direction DIR_TO_DEVICE or DIR_FROM_DEVICE.
     * @param reqCode bRequest. @param value wValue. @param index wIndex.
     * @param length the data stage's length, at most 65535.
     * @param buffer the data stage; may be null only with length 0.
     * @return 0; 5 not open (checked first); 1 a null buffer with a non-zero
     *         length; 6 the transfer failed or moved another number of bytes.
     * @threadsdevice */
    int32_t ctrlReadWrite(CTL_XFER_TGT_TYPE target, CTL_XFER_REQ_TYPE reqType, CTL_XFER_DIR_TYPE direction,
                          uint8_t reqCode, uint16_t value, uint16_t index, uint32_t length, uint8_t* buffer);

    /** Writes one CPLD register.
     * @param reg the register number. @param value the byte.
     * @return 0; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t writeCpldReg(uint8_t reg, uint8_t value);
    /** Reads one CPLD register.
     * @param reg the register number, below 4. @param out receives the byte.
     * @return 0; 1 a register beyond 3 or `out` null; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t readCpldReg(uint8_t reg, uint8_t* out);

    /** The configuration run behind progOneFpga() and progFpga().
     * @param data the stream. @param size its length.
     * @return as progOneFpga().
     * @threadsdevice */
    int32_t loadAlteraFPGACPLD(const uint8_t* data, uint32_t size);

    /** Writes the 8051's CPU control register (request 0xA0 at 0xE600).
     * @param hold 1 holds the 8051 in reset, 0 lets it run.
     * @return 0; 5 not open; 6 the request failed.
     * @threadsdevice */
    int32_t resetFX2(uint8_t hold);
    /** Announces a flash write, then sends the bytes in 2048-byte chunks.
     * @param data the bytes. @param length their number.
     * @param address the flash address.
     * @return 0 or the first failing request's code (5, 6).
     * @threadsdevice */
    int32_t progFlash(const uint8_t* data, uint32_t length, uint32_t address);

    /** Checks an FPGA image container.
     * @param image the image file's bytes. @param length their number.
     * @return 0 good; 2 bad signature; 1 any other fault.
     * @threadsany */
    int32_t checkFpgaImage(const uint8_t* image, uint32_t length);
    /** Programs a gen2 image into the PROMs.
     * @param image the image file's bytes. @param length their number.
     * @return the checkFpgaImage() code when not 0, else 0 (the PROM
     *         passes' results are left in the library's last result).
     * @threadsdevice */
    int32_t progGen2Fpga(const uint8_t* image, uint32_t length);
    /** Configures the FPGA from a gen3 image under the CPLD's control.
     * @param image the image file's bytes. @param length their number.
     * @return the checkFpgaImage() code when not 0, else 0 (the run's result
     *         is left in the library's last result).
     * @threadsdevice */
    int32_t progGen3Fpga(const uint8_t* image, uint32_t length);
    /** The CPLD-controlled configuration of a raw stream.
     * @param stream the stream. @param size its length.
     * @return 0 the FPGA ends up configured; 7 any step failed.
     * @threadsdevice */
    int32_t progAlteraFPGA(const uint8_t* stream, uint32_t size);

    /** True while the interrupt listener is asked to end. */
    std::atomic<bool> interruptThreadTerminating{false};
    /** The listener thread's record; null before the first InterruptStart(). */
    void* threadHandle = nullptr;
    /** The registered interrupt handler. */
    InterruptHandlerProc interruptHandler = nullptr;
    /** The parameter passed to the handler. */
    void* interruptParam = nullptr;

    /** For derived classes that stream in chunks: reports that chunk `chunk`
     * (0-based) of `chunks` has gone, `done` of `total` bytes, to the
     * progress callback. Free when no callback is set.
     * @param chunk the chunk just sent. @param chunks the number of chunks.
     * @param done bytes sent so far. @param total bytes in all.
     * @return false when the caller asked to stop.
     * @threadsdevice */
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
