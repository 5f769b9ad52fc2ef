/* The flat interface from plain C: the header compiles as C99 and a C
 * program links the library. Run by flat_c_test.sh on the simulated card. */
#include "QuorUsbFlat.h"

#include <stdio.h>

/* Raised by check() and turned into the exit status at the end of main. */
static int failures = 0;

/* A failed check prints its name and adds one, but the program goes on, so one run reports every
   check that fails. */
static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    uint8_t bytes[16] = {0};
    uint32_t word = 0;
    char text[64] = "start";

    /* Before CreateQuorUSBDevice: nothing to work on, and nothing breaks. */
    check(!Open(0), "Open before create");
    /* 5 is the code for a device that is not open. The calls below give it too, and so does
       ReadFpga after Close at the end. */
    check(ReadFpga(&word, 1, 0, 0) == 5, "ReadFpga before create");
    check(WriteFpga(&word, 1, 0, 0) == 5, "WriteFpga before create");
    check(readFpgaDonePin(bytes, 1) == 5, "readFpgaDonePin before create");
    check(readBoardRev(bytes, 1) == 5, "readBoardRev before create");
    check(writeReadI2C(bytes, 1, 0, 0x27) == 5, "writeReadI2C before create");
    check(WriteI2C(bytes, 1, 0x27) == 5, "WriteI2C before create");
    check(ReadI2C(bytes, 1, 0x27) == 5, "ReadI2C before create");
    check(writeRefClocks(0) == 5, "writeRefClocks before create");
    check(writeCpld(0) == 5, "writeCpld before create");
    check(readCpld(bytes, 4) == 5, "readCpld before create");
    check(ReadSerialNumber(bytes, 16) == 5, "ReadSerialNumber before create");
    check(ReadEEPROM(bytes, 16, 0) == 5, "ReadEEPROM before create");
    check(WriteEEPROM(bytes, 16, 0) == 5, "WriteEEPROM before create");
    check(ProgOneFPGA(bytes, 16) == 5, "ProgOneFPGA before create");
    check(ReadFirmwareVersion(bytes, 4) == 5, "ReadFirmwareVersion before create");
    check(UpdateFirmware(bytes, 16, bytes, 16, bytes, 16) == 5, "UpdateFirmware before create");
    /* No result is looked at here: getting past both calls with no device made is the test. */
    Close();
    DummyTest();
    check(ErrorCode2String(text, sizeof text, 5), "ErrorCode2String before create");

    /* With the card. */
    check(CreateQuorUSBDevice() == 1, "CreateQuorUSBDevice finds the card");
    check(Open(0), "Open");
    check(ReadSerialNumber(bytes, 16) == 0, "ReadSerialNumber");
    /* The array began as zeros, so this shows that the read filled it. */
    check(bytes[0] == 'K', "serial number text");
    check(ReadFpga(&word, 1, 0, 0) == 0, "ReadFpga");
    check(ReadFirmwareVersion(bytes, 4) == 0, "ReadFirmwareVersion");
    Close();
    check(ReadFpga(&word, 1, 0, 0) == 5, "ReadFpga after Close");
    /* The status is 0 or 1 and not the count, because POSIX keeps only 8 bits of it: 256 failures
       would read as success. */
    return failures == 0 ? 0 : 1;
}
