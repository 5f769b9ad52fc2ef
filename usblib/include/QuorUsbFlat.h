/* The flat C interface of the card access library: plain functions with C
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
 * No locks: callers on several threads must serialise their calls.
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

/* What CreateQuorUSBDevice returns when no card is present under the primary
 * device interface GUID and the device was made for the fallback GUID: not a
 * count (counts are 1 to 255), and no promise that a card is there. */
#define QUORUSB_FALLBACK_SELECTED 256

/* Creates the library-wide device. Returns the number of cards present under
 * the primary GUID (1 to 255); QUORUSB_FALLBACK_SELECTED when there is none
 * and the device uses the fallback GUID (Open tells whether a card is
 * there); 0 when no device object could be created. A device made by an
 * earlier call is closed, its interrupt listener stopped, and set aside. */
QUORUSB_API int32_t CreateQuorUSBDevice(void);

/* Opens card `dev` (0 = the first); false when it cannot be opened. */
QUORUSB_API bool Open(uint8_t dev);
/* Closes the connection; the device stays and may be opened again. */
QUORUSB_API void Close(void);

/* readFpga / writeFpga: `count` 32-bit registers from word `address`;
 * `fixed` non-zero uses the same address for every word. */
QUORUSB_API int32_t ReadFpga(uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);
QUORUSB_API int32_t WriteFpga(const uint32_t* data, uint32_t count, uint32_t address, uint32_t fixed);

QUORUSB_API int32_t readFpgaDonePin(uint8_t* out, uint32_t length);   /* readFpgaDonePin */
QUORUSB_API int32_t readBoardRev(uint8_t* out, uint32_t length);      /* readBoardRev */
QUORUSB_API int32_t writeReadI2C(uint8_t* data, uint32_t length, uint8_t reg, uint32_t device); /* writeReadI2C */
QUORUSB_API int32_t WriteI2C(uint8_t* data, uint32_t length, uint32_t device);  /* writeI2C */
QUORUSB_API int32_t ReadI2C(uint8_t* data, uint32_t length, uint32_t device);   /* readI2C */
QUORUSB_API int32_t writeRefClocks(uint32_t setting);                 /* writeRefClocks */
QUORUSB_API int32_t writeCpld(uint16_t value);                        /* writeCpld */
QUORUSB_API int32_t readCpld(uint8_t* data, uint32_t length);         /* readCpld */
QUORUSB_API int32_t ReadSerialNumber(uint8_t* data, uint32_t length); /* readSerialNo */
QUORUSB_API int32_t ReadEEPROM(uint8_t* data, uint32_t length, uint32_t address);  /* readEEProm */
QUORUSB_API int32_t WriteEEPROM(uint8_t* data, uint32_t length, uint32_t address); /* progEEProm */
QUORUSB_API int32_t ProgOneFPGA(const uint8_t* image, uint32_t length); /* progOneFpga */
/* readFirmwareVersion: the running firmware's version as a host-order word
 * in the 4 bytes. */
QUORUSB_API int32_t ReadFirmwareVersion(uint8_t* data, uint32_t length);
/* writeDisplay: 4 to 64 bytes of text on the card's display (shorter
 * texts are padded with blanks, longer ones cut). */
QUORUSB_API int32_t WriteDisplay(const char* text, uint32_t length);
/* readIdCodeLength: the number of the card's device ID codes, one byte. */
QUORUSB_API int32_t ReadIdCodeLength(uint8_t* count);
/* readIdCodes: the ID codes, 4 bytes each, most significant byte first;
 * `length` must be 4 times the number ReadIdCodeLength gives. */
QUORUSB_API int32_t ReadIdCodes(uint8_t* data, uint32_t length);
/* updateFirmware: loader program text, then the EEPROM image, then the
 * flash image; the first failing step ends it. */
QUORUSB_API int32_t UpdateFirmware(const uint8_t* eepromImage, uint32_t eepromLength, const uint8_t* loaderText,
                                   uint32_t loaderLength, const uint8_t* flashImage, uint32_t flashLength);

/* Writes "ErrorCode2String1 <text as passed> <len> <code>" to standard
 * output, fills `text` with the code's text (as errorCode2String), writes
 * "ErrorCode2String2 <text> <len> <code>", and returns true. */
QUORUSB_API bool ErrorCode2String(char* text, uint32_t len, int32_t code);

/* Opens card 0, writes a 16-byte test pattern to EEPROM address 0xFC48,
 * reads it back, and closes the connection; nothing is checked. */
QUORUSB_API void DummyTest(void);

#ifdef __cplusplus
}
#endif

#endif
