// Picking and opening the card a command works on (--card, --serial, --usb),
// and turning card error codes into the tool's errors.
#ifndef KEL_CARD_CARD_SESSION_H
#define KEL_CARD_CARD_SESSION_H

#include "QuorUsb.h"
#include "output.h"

#include <memory>
#include <string>

namespace kelcard {

// The device class with the protected operations the tool offers opened up.
class CardDevice : public CQuorUSBDevice {
public:
    using CQuorUSBDevice::progGen3Fpga;
    using CQuorUSBDevice::readIdCodeLength;
    using CQuorUSBDevice::writeCpldReg;
};

struct CardChoice {
    int index = -1;          // --card N
    std::string serial;      // --serial S
    std::string usb;         // --usb BUS:ADDR
};

class CardSession {
public:
    CardSession(const CardChoice& choice, const Output& out) : choice_(choice), out_(out) {}

    // The chosen card, opened on first use. Throws ToolError (exit 3 or 4).
    CardDevice& device();
    // The listing entry of the opened card.
    const quor::kit::CardListing& listing();

    // Throws CardFailure with `what` and the code's text unless `code` is 0.
    // A failed transfer on a card that is no longer attached says that the
    // card is gone, and ends with exit 3.
    void check(int32_t code, const std::string& what);

    // The opened card is still attached (listed at its device path).
    bool stillAttached();

private:
    void open();

    CardChoice choice_;
    const Output& out_;
    std::unique_ptr<CardDevice> device_;
    quor::kit::CardListing listing_;
};

// Where a card sits: "bus B address A", or "path P" where the system does not
// tell the bus and address (WinUSB lists neither; 0 is no card's address).
std::string placeOf(const quor::kit::CardListing& card);

// The one-line hint shown when no card is attached.
extern const char* const kNoCardHint;

}  // namespace kelcard

#endif
