// Listing the attached cards without opening any for use.
#include "quorusb/card_list.h"

#include "kit/backend.h"
#include "kit/utf16.h"

namespace quor::kit {

// Asks the active backend for its device summaries and turns each into a listing, keeping the
// backend's order. An empty result gives an empty vector.
std::vector<CardListing> listCards(const GUID& interfaceGuid)
{
    std::vector<CardListing> cards;
    const std::vector<DeviceSummary> found = activeBackend().list(interfaceGuid);
    for (size_t i = 0; i < found.size(); ++i) {
        const DeviceSummary& s = found[i];
        CardListing card;
        // The index is the position in this one enumeration, so three cards get 0, 1 and 2; it is
        // not stored on the card.
        card.index = static_cast<unsigned>(i);
        card.bus = s.busNumber;
        card.address = s.deviceAddress;
        card.vendorId = s.vendorId;
        card.productId = s.productId;
        card.serialNumber = utf8FromUtf16(s.serialNumber);
        card.product = utf8FromUtf16(s.product);
        card.manufacturer = utf8FromUtf16(s.manufacturer);
        card.devicePath = s.devicePath;
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace quor::kit
