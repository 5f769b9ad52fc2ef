// The cards attached to this computer, as a program sees them before it
// opens one: where each sits on the bus, its USB IDs and its strings. Listing
// opens no card for use and claims nothing, so it never disturbs a card that
// another program has open.
#ifndef QUORUSB_CARD_LIST_H
#define QUORUSB_CARD_LIST_H

#include "quorusb/export.h"
#include "quorusb/guids.h"
#include "quorusb/usb_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quor::kit {

struct CardListing {
    unsigned index = 0;          // the number open() takes for this card
    uint8_t bus = 0;             // USB bus number
    uint8_t address = 0;         // USB device address on that bus
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serialNumber;    // UTF-8; empty when the card cannot be asked (no permission)
    std::string product;
    std::string manufacturer;
    std::string devicePath;      // e.g. "/dev/bus/usb/001/002" or "sim:0"
};

// Every card present under `interfaceGuid`, in the order open() numbers them,
// enumerated afresh on every call.
QUORUSB_API std::vector<CardListing> listCards(const GUID& interfaceGuid = kPrimaryInterfaceGuid);

}  // namespace quor::kit

#endif
