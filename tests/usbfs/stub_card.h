// A small stand-in for the card, used behind the emulated bus while the
// simulated card is not built: it answers register writes and reads on the
// bulk endpoints, EEPROM reads and writes as vendor requests, and never has
// an interrupt to report.
#ifndef QUORUSB_TESTS_USBFS_STUB_CARD_H
#define QUORUSB_TESTS_USBFS_STUB_CARD_H

#include "kit/backend.h"

#include <memory>

namespace quor::usbfs {

// A fresh card with empty registers and an erased EEPROM.
std::unique_ptr<kit::DeviceConnection> makeStubCard();

}  // namespace quor::usbfs

#endif
