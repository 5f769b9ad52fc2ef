// Which USB devices stand for a device interface GUID on hosts that have no
// GUIDs (Linux): a (vendor ID, product ID) table per GUID.
//
// The real card's IDs are not published to us; the defaults below are
// placeholders that the simulated card and the test fixtures use too. Users
// override them with QUORUSB_USB_IDS, a comma-separated list of
// GUID=VVVV:PPPP entries (hex), e.g.
//   QUORUSB_USB_IDS=9a925d64-5475-4d52-b09e-e4519e65dc66=1209:0001
// An entry for a GUID replaces that GUID's defaults; several entries may name
// the same GUID.
#ifndef QUORUSB_KIT_USB_IDS_H
#define QUORUSB_KIT_USB_IDS_H

#include "quorusb/export.h"
#include "quorusb/guids.h"
#include "quorusb/usb_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quor::kit {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
};

constexpr UsbId kDefaultPrimaryId{0x1209, 0x0001};
constexpr UsbId kDefaultFallbackId{0x1209, 0x0002};

// The IDs that stand for `guid`, after QUORUSB_USB_IDS (read on each call).
std::vector<UsbId> usbIdsFor(const GUID& guid);

// Parses a QUORUSB_USB_IDS value for `guid`; entries that do not parse are
// skipped. `found` tells whether any entry named the GUID.
// The first entry of a QUORUSB_USB_IDS text that is not GUID=VVVV:PPPP;
// empty when every entry is well formed (empty entries are allowed).
std::string firstMalformedUsbIdEntry(const std::string& text);
std::vector<UsbId> parseUsbIds(const std::string& text, const GUID& guid, bool& found);

// "9a925d64-5475-4d52-b09e-e4519e65dc66" <-> GUID
std::string guidToString(const GUID& guid);
bool guidFromString(const std::string& text, GUID& out);

}  // namespace quor::kit

#endif
