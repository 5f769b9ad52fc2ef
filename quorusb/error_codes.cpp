/*
 * Turns card error codes into fixed English texts by searching one table, and copies a text into a
 * caller's buffer so that it always ends in a zero byte. The device member uses nothing of its
 * object, so the same text can be had without a device.
 */
#include "error_codes.h"

#include "QuorUsb.h"

#include <cstring>

namespace quor {

const ErrorText kErrorTexts[] = {
    {QUOR_OK, "No error occurred"},
    {QUOR_ERR_PARAMETER, "Parameter out of range"},
    {QUOR_ERR_SIGNATURE, "Invalid/missing signature in EEPROM/bix file"},
    {QUOR_ERR_NOT_IMPLEMENTED, "Not yet implemented"},
    {QUOR_ERR_NOT_OPEN, "Connection to card is not open/cannot be established"},
    {QUOR_ERR_TRANSFER, "Problem during data transfer to/from card"},
    {QUOR_ERR_ENDPOINT, "Endpoint configuration problem"},
    {QUOR_ERR_NO_MEMORY, "Could not alloc memory"},
    {QUOR_ERR_UPDATE_NEEDED, "Update is needed"},
    {QUOR_ERR_TIMEOUT, "Timeout e.g. during erasing PROMs"},
    {QUOR_ERR_ERASE, "Problem during erasing PROMs"},
    {QUOR_ERR_THREAD, "Thread creation failed"},
};
const unsigned kErrorTextCount = sizeof kErrorTexts / sizeof kErrorTexts[0];

const char* errorText(int32_t code)
{
    for (unsigned i = 0; i < kErrorTextCount; ++i)
        if (kErrorTexts[i].code == code) return kErrorTexts[i].text;
    return "Unknown error code";
}

void fillErrorText(char* text, uint32_t len, int32_t code)
{
    // With no room even for the terminator there is nothing to write.
    if (!text || len == 0) return;
    // strncpy adds no terminator when the text fills all len bytes, so the last byte is
    // overwritten: with len 4, "No error occurred" is cut to "No " and a zero.
    std::strncpy(text, errorText(code), len);
    text[len - 1] = '\0';
}

}  // namespace quor

int32_t CQuorUSBDevice::errorCode2String(char* text, uint32_t len, int32_t code)
{
    quor::fillErrorText(text, len, code);
    // The result is 0 even for an unlisted code or a null buffer.
    return 0;
}
