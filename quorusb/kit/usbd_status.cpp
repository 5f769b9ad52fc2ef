// Text for the USB stack's 32-bit status words: the state from the top four
// bits and the status name.
#include "quorusb/kit_device.h"

#include <cstdio>

namespace {

struct StatusName {
    uint32_t code;
    const char* name;
};

// Looked up by the whole 32-bit word, not by its low bits, so a code must be listed exactly to get
// its name.
constexpr StatusName kStatusNames[] = {
    {0x00000000, "USBD_STATUS_SUCCESS"},
    {0x40000000, "USBD_STATUS_PENDING"},
    {0xC0000001, "USBD_STATUS_CRC"},
    {0xC0000002, "USBD_STATUS_BTSTUFF"},
    {0xC0000003, "USBD_STATUS_DATA_TOGGLE_MISMATCH"},
    {0xC0000004, "USBD_STATUS_STALL_PID"},
    {0xC0000005, "USBD_STATUS_DEV_NOT_RESPONDING"},
    {0xC0000006, "USBD_STATUS_PID_CHECK_FAILURE"},
    {0xC0000007, "USBD_STATUS_UNEXPECTED_PID"},
    {0xC0000008, "USBD_STATUS_DATA_OVERRUN"},
    {0xC0000009, "USBD_STATUS_DATA_UNDERRUN"},
    {0xC000000A, "USBD_STATUS_RESERVED1"},
    {0xC000000B, "USBD_STATUS_RESERVED2"},
    {0xC000000C, "USBD_STATUS_BUFFER_OVERRUN"},
    {0xC000000D, "USBD_STATUS_BUFFER_UNDERRUN"},
    {0xC000000F, "USBD_STATUS_NOT_ACCESSED"},
    {0xC0000010, "USBD_STATUS_FIFO"},
    {0xC0000011, "USBD_STATUS_XACT_ERROR"},
    {0xC0000012, "USBD_STATUS_BABBLE_DETECTED"},
    {0xC0000013, "USBD_STATUS_DATA_BUFFER_ERROR"},
    {0xC0000030, "USBD_STATUS_ENDPOINT_HALTED"},
    {0x80000200, "USBD_STATUS_INVALID_URB_FUNCTION"},
    {0x80000300, "USBD_STATUS_INVALID_PARAMETER"},
    {0x80000400, "USBD_STATUS_ERROR_BUSY"},
    {0x80000600, "USBD_STATUS_INVALID_PIPE_HANDLE"},
    {0x80000700, "USBD_STATUS_NO_BANDWIDTH"},
    {0x80000800, "USBD_STATUS_INTERNAL_HC_ERROR"},
    {0x80000900, "USBD_STATUS_ERROR_SHORT_TRANSFER"},
    {0xC0000A00, "USBD_STATUS_BAD_START_FRAME"},
    {0xC0000B00, "USBD_STATUS_ISOCH_REQUEST_FAILED"},
    {0xC0000C00, "USBD_STATUS_FRAME_CONTROL_OWNED"},
    {0xC0000D00, "USBD_STATUS_FRAME_CONTROL_NOT_OWNED"},
    {0x00010000, "USBD_STATUS_CANCELED"},
    {0x00020000, "USBD_STATUS_CANCELING"},
};

// Looks at the top four bits alone, whether or not the code is in the table: 0xC0000004 gives 0xC
// and "STALLED", 0x80000300 gives 8 and "ERROR". For the same reason USBD_STATUS_CANCELED,
// 0x00010000, is shown with the state "SUCCESS".
const char* stateName(uint32_t status)
{
    switch (status >> 28) {
    case 0x0: return "SUCCESS";
    case 0x4: return "PENDING";
    case 0xC: return "STALLED";
    default: return "ERROR";
    }
}

}  // namespace

// Writes at most 64 bytes including the null. The longest listed name,
// USBD_STATUS_FRAME_CONTROL_NOT_OWNED, makes a text of 58 characters; a longer name added to the
// table could be cut off.
void CCyUSBDevice::usbdStatusString(uint32_t status, char* text)
{
    // With a null buffer nothing is written.
    if (!text) return;
    const char* name = nullptr;
    // The codes in the table are distinct, so at most one entry matches. Without a match `name`
    // stays null and the number is printed instead: 0x12345678 gives "[state=ERROR status=UNKNOWN
    // 0x12345678]".
    for (const auto& entry : kStatusNames)
        if (entry.code == status) name = entry.name;
    // The caller's buffer holds at least 64 bytes.
    if (name)
        std::snprintf(text, 64, "[state=%s status=%s]", stateName(status), name);
    else
        std::snprintf(text, 64, "[state=%s status=UNKNOWN 0x%08X]", stateName(status), status);
}
