// The Link Status register of a presented configuration space: the system
// under test must see the link that really trained (speed and width as the
// card reports them), not the one of the machine the dump came from.
#ifndef KEL_ENDPOINT_LINK_STATUS_H
#define KEL_ENDPOINT_LINK_STATUS_H

#include <cstdint>
#include <vector>

namespace kelendpoint {

// Offsets in the configuration space and in the PCI Express capability.
//   0x06 Status (bit 4: capability list present)   0x34 capability pointer
//   cap + 0x00 capability ID (0x10 PCI Express), cap + 0x01 next pointer
//   cap + 0x12 Link Status: bits 3..0 current link speed (1 = 2.5 GT/s,
//   2 = 5.0, 3 = 8.0), bits 9..4 negotiated link width
constexpr uint8_t kPciExpressCapabilityId = 0x10;
constexpr unsigned kLinkStatusOffset = 0x12;

// Offset of the PCI Express capability, or 0 when the space has none (the
// list is followed at most 48 steps, so a looping list ends).
unsigned findPciExpressCapability(const std::vector<uint8_t>& space);

// Writes the speed code and the width into the Link Status register of the
// PCI Express capability, the other bits unchanged. False (space unchanged)
// when there is no such capability.
bool presentTrainedLink(std::vector<uint8_t>& space, unsigned speedCode, unsigned width);

}  // namespace kelendpoint

#endif
