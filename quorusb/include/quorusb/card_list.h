/** @file quorusb/card_list.h
 * The cards attached to this computer, as a program sees them before it
 * opens one: where each sits on the bus, its USB IDs and its strings. Listing
 * opens no card for use and claims nothing, so it never disturbs a card that
 * another program has open. */
#ifndef QUORUSB_CARD_LIST_H
#define QUORUSB_CARD_LIST_H

#include "quorusb/export.h"
#include "quorusb/guids.h"
#include "quorusb/usb_types.h"

#include <cstdint>
#include <string>
#include <vector>

/** The card library's USB host kit: card listing and interface GUIDs. */
namespace quor::kit {

/** One attached card, as listCards() finds it. */
struct CardListing {
    unsigned index = 0;          ///< the number CCyUSBDevice::open() takes for this card
    uint8_t bus = 0;             ///< USB bus number (0 where the system tells none)
    uint8_t address = 0;         ///< USB device address on that bus (0 where the system tells none)
    uint16_t vendorId = 0;       ///< USB vendor ID
    uint16_t productId = 0;      ///< USB product ID
    std::string serialNumber;    ///< UTF-8; empty when the card cannot be asked (no permission)
    std::string product;         ///< product string, UTF-8; empty when it cannot be asked
    std::string manufacturer;    ///< manufacturer string, UTF-8; empty when it cannot be asked
    std::string devicePath;      ///< e.g. "/dev/bus/usb/001/002" or "sim:0"
};

/** Every card present under `interfaceGuid`, in the order open() numbers
 * them, enumerated afresh on every call.
 * @param interfaceGuid the cards' device interface GUID.
 * @return the cards; empty when there is none.
 * @threadsany */
QUORUSB_API std::vector<CardListing> listCards(const GUID& interfaceGuid = kPrimaryInterfaceGuid);

}  // namespace quor::kit

#endif
