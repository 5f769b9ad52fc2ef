/** @file QuorUsbFlat.h
 * The flat C interface of the card access library: plain functions with C
 * names that work on one library-wide device object.
 *
 * Call CreateQuorUSBDevice once, then Open(0), then the other functions, and
 * Close at the end. Every function except CreateQuorUSBDevice, Open, Close,
 * ErrorCode2String and DummyTest hands its arguments unchanged to the member
 * function of CQuorUSBDevice named beside it and returns its card error code
 * (0 success; 5 when the connection is not open, 1 for bad arguments, ...).
 * Before a successful CreateQuorUSBDevice, Open returns false and those
 * functions return 5.
 *
 * No locks: callers on several threads must serialise their calls
 * (@ref threads).
 *
 * This header compiles as C99 and as C++. */
#ifndef QUORUSB_FLAT_H
#define QUORUSB_FLAT_H

#include "quorusb/export.h"

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** What CreateQuorUSBDevice returns when no card is present under the primary
 * device interface GUID and the device was made for the fallback GUID: not a
 * count (counts are 1 to 255), and no promise that a card is there. */
#define QUORUSB_FALLBACK_SELECTED 256

/** Creates the library-wide device. A device made by an earlier call is
 * closed, its interrupt listener stopped, and set aside.
 * @return the number of cards present under the primary GUID (1 to 255);
 *         QUORUSB_FALLBACK_SELECTED when there is none and the device uses
 *         the fallback GUID (Open tells whether a card is there); 0 when no
 *         device object could be created.
 * @threadsflat */
QUORUSB_API int32_t CreateQuorUSBDevice(void);

/** Opens a card on the library-wide device (CCyUSBDevice::open).
 * @param dev the card's number, 0 = the first.
 * @return false when it cannot be opened (or before CreateQuorUSBDevice).
 * @threadsflat */
QUORUSB_API bool Open(uint8_t dev);
/** Closes the connection; the device stays and may be opened again.
 * @threadsflat */
QUORUSB_API void Close(void);

/** CQuorUSBDevice::readFpga: `count` 32-bit registers from word `address`.
 * @param data receives the words in host order. @param count at least 1.
 * @param address the first register's word address.
 * @param fixed non-zero uses the same address for every word.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ReadFpga(uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);
/** CQuorUSBDevice::writeFpga: `count` 32-bit registers from word `address`.
 * @param data the words in host order. @param count at least 1.
 * @param address the first register's word address.
 * @param fixed non-zero uses the same address for every word.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t WriteFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);

/** CQuorUSBDevice::readFpgaDonePin.
 * @param out receives 1 when the FPGA is configured.
 * @param length must be 1.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t readFpgaDonePin(uint8_t* out, uint32_t length);   /* readFpgaDonePin */
/** CQuorUSBDevice::readBoardRev.
 * @param out receives the board revision.
 * @param length ignored.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t readBoardRev(uint8_t* out, uint32_t length);      /* readBoardRev */
/** CQuorUSBDevice::writeReadI2C.
 * @param data receives the bytes.
 * @param length their number.
 * @param reg the device's register number.
 * @param device the I2C device address.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t writeReadI2C(uint8_t* data, uint32_t length, uint8_t reg, uint32_t device); /* writeReadI2C */
/** CQuorUSBDevice::writeI2C.
 * @param data the bytes.
 * @param length their number.
 * @param device the I2C device address.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t WriteI2C(uint8_t* data, uint32_t length, uint32_t device);  /* writeI2C */
/** CQuorUSBDevice::readI2C.
 * @param data receives the bytes.
 * @param length their number.
 * @param device the I2C device address.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ReadI2C(uint8_t* data, uint32_t length, uint32_t device);   /* readI2C */
/** CQuorUSBDevice::writeRefClocks.
 * @param setting the clock setting word.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t writeRefClocks(uint32_t setting);                 /* writeRefClocks */
/** CQuorUSBDevice::writeCpld.
 * @param value register number * 256 + the byte.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t writeCpld(uint16_t value);                        /* writeCpld */
/** CQuorUSBDevice::readCpld.
 * @param data receives the registers from 0 on.
 * @param length at most 4.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t readCpld(uint8_t* data, uint32_t length);         /* readCpld */
/** CQuorUSBDevice::readSerialNo.
 * @param data receives 16 bytes.
 * @param length must be 16.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ReadSerialNumber(uint8_t* data, uint32_t length); /* readSerialNo */
/** CQuorUSBDevice::readEEProm.
 * @param data receives the bytes.
 * @param length their number.
 * @param address the first byte's address.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ReadEEPROM(uint8_t* data, uint32_t length, uint32_t address);  /* readEEProm */
/** CQuorUSBDevice::progEEProm.
 * @param data the bytes.
 * @param length their number.
 * @param address the first byte's address.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t WriteEEPROM(uint8_t* data, uint32_t length, uint32_t address); /* progEEProm */
/** CQuorUSBDevice::progOneFpga.
 * @param image the raw configuration stream.
 * @param length its length in bytes.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ProgOneFPGA(const uint8_t* image, uint32_t length); /* progOneFpga */
/** CQuorUSBDevice::readFirmwareVersion: the running firmware's version.
 * @param data receives the version as a host-order word.
 * @param length must be 4.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ReadFirmwareVersion(uint8_t* data, uint32_t length);
/** CQuorUSBDevice::writeDisplay: 4 to 64 bytes of text on the card's display
 * (shorter texts are padded with blanks, longer ones cut). Since 1.1.0.
 * @param text the characters. @param length their number.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t WriteDisplay(const char* text, uint32_t length);
/** CQuorUSBDevice::readIdCodeLength: the number of the card's device ID
 * codes. Since 1.1.0.
 * @param count receives the number, one byte.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ReadIdCodeLength(uint8_t* count);
/** CQuorUSBDevice::readIdCodes: the ID codes, 4 bytes each, most
 * significant byte first. Since 1.1.0.
 * @param data receives the codes.
 * @param length must be 4 times the number ReadIdCodeLength gives.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t ReadIdCodes(uint8_t* data, uint32_t length);
/** CQuorUSBDevice::updateFirmware: loader program text, then the EEPROM
 * image, then the flash image; the first failing step ends it.
 * @param eepromImage the EEPROM image. @param eepromLength its length.
 * @param loaderText the loader's Intel HEX text. @param loaderLength its length.
 * @param flashImage the flash image. @param flashLength its length.
 * @return the card error code (QuorErrorCode). @threadsflat */
QUORUSB_API int32_t UpdateFirmware(const uint8_t* eepromImage, uint32_t eepromLength, const uint8_t* loaderText,
                                   uint32_t loaderLength, const uint8_t* flashImage, uint32_t flashLength);

/** Writes "ErrorCode2String1 <text as passed> <len> <code>" to standard
 * output, fills `text` with the code's text (as
 * CQuorUSBDevice::errorCode2String), and writes
 * "ErrorCode2String2 <text> <len> <code>".
 * @param text receives the text. @param len the size of `text`.
 * @param code the card error code.
 * @return true, always. @threadsflat */
QUORUSB_API bool ErrorCode2String(char* text, uint32_t len, int32_t code);

/** Opens card 0, writes a 16-byte test pattern to EEPROM address 0xFC48,
 * reads it back, and closes the connection; nothing is checked.
 * @threadsflat */
QUORUSB_API void DummyTest(void);

#ifdef __cplusplus
}
#endif

#endif
