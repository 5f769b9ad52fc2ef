/*
 * Checks three helpers that turn values into another form and need no card: errorCode2String,
 * swapBigEndianWords and usbdStatusString. The device objects here are never opened, so error
 * texts must be available without a connection. The buffers are filled with known bytes beforehand
 * to show exactly how far a call writes.
 */
#include "QuorUsb.h"
#include "byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct TextCase {
    int32_t code;
    const char* text;
};

// Codes 0 to 12 are the known range, where 3 itself means an unknown error. 13 and -1 lie just
// outside and must fall back to the text of 3.
const TextCase kTexts[] = {
    {0, "No error occurred"},
    {1, "Parameter out of range"},
    {2, "Invalid/missing signature in EEPROM/bix file"},
    {3, "Unknown error code"},
    {4, "Not yet implemented"},
    {5, "Connection to card is not open/cannot be established"},
    {6, "Problem during data transfer to/from card"},
    {7, "Endpoint configuration problem"},
    {8, "Could not alloc memory"},
    {9, "Update is needed"},
    {10, "Timeout e.g. during erasing PROMs"},
    {11, "Problem during erasing PROMs"},
    {12, "Thread creation failed"},
    {13, "Unknown error code"},
    {-1, "Unknown error code"},
};

TEST(ErrorCode2String, GivesTheTextOfEveryCode)
{
    CQuorUSBDevice device;
    for (const auto& c : kTexts) {
        char text[80];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(device.errorCode2String(text, sizeof text, c.code), 0);
        EXPECT_STREQ(text, c.text) << "code " << c.code;
        // the rest of the buffer is zero-filled
        for (size_t i = std::strlen(c.text); i < sizeof text; ++i) ASSERT_EQ(text[i], 0) << "code " << c.code;
    }
}

TEST(ErrorCode2String, CutsTheTextToFitWithATerminator)
{
    CQuorUSBDevice device;
    char text[8];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(device.errorCode2String(text, 5, 0), 0);
    // A length of 5 leaves room for four characters and the terminator. The explicit count of 5
    // makes the comparison include that zero byte.
    EXPECT_EQ(std::string(text, 5), std::string("No e\0", 5));
    EXPECT_EQ(text[5], 'x');  // nothing beyond len is touched

    EXPECT_EQ(device.errorCode2String(text, 8, 13), 0);
    // Seven characters and the terminator fill the 8 bytes exactly.
    EXPECT_STREQ(text, "Unknown");
    EXPECT_EQ(device.errorCode2String(text, 8, -1), 0);
    EXPECT_STREQ(text, "Unknown");
}

TEST(ErrorCode2String, ZeroLengthOrNullBufferWritesNothing)
{
    CQuorUSBDevice device;
    char text[4] = {'a', 'b', 'c', 'd'};
    // Having no room for even a terminator is not an error: the call returns 0 and leaves the
    // buffer as it was.
    EXPECT_EQ(device.errorCode2String(text, 0, 6), 0);
    EXPECT_EQ(std::string(text, 4), "abcd");
    EXPECT_EQ(device.errorCode2String(nullptr, 64, 6), 0);
}

TEST(SwapBigEndianWords, CountZeroTouchesNothing)
{
    uint32_t words[1] = {0x11223344};
    // The return value is the first word after conversion, or 0 when there is none.
    EXPECT_EQ(swapBigEndianWords(0, words), 0u);
    EXPECT_EQ(words[0], 0x11223344u);
}

TEST(SwapBigEndianWords, ReversesEachWordOnThisHost)
{
    uint32_t words[2] = {0x11223344, 0xAABBCCDD};
    // These values hold on a little-endian host, where the four bytes of a big-endian word must be
    // reversed.
    EXPECT_EQ(swapBigEndianWords(2, words), 0x44332211u);
    EXPECT_EQ(words[0], 0x44332211u);
    EXPECT_EQ(words[1], 0xDDCCBBAAu);
    // converting twice is the identity
    swapBigEndianWords(2, words);
    EXPECT_EQ(words[1], 0xAABBCCDDu);
}

TEST(UsbdStatusString, NamesStateAndStatus)
{
    // No length is passed, so the array must hold the longest text. Of those expected here that is
    // 50 characters and a terminator.
    char text[64];
    // The top two bits of the status give the state: 0xC0000004 has both set and is STALLED,
    // 0x80000300 has only the upper one and is ERROR, and 0 is SUCCESS.
    CCyUSBDevice::usbdStatusString(0xC0000004, text);
    EXPECT_STREQ(text, "[state=STALLED status=USBD_STATUS_STALL_PID]");
    CCyUSBDevice::usbdStatusString(0, text);
    EXPECT_STREQ(text, "[state=SUCCESS status=USBD_STATUS_SUCCESS]");
    CCyUSBDevice::usbdStatusString(0x80000300, text);
    EXPECT_STREQ(text, "[state=ERROR status=USBD_STATUS_INVALID_PARAMETER]");
}

}  // namespace
