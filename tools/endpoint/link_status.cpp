#include "link_status.h"

namespace kelendpoint {

namespace {

constexpr unsigned kStatusRegister = 0x06;
constexpr uint8_t kCapabilityListBit = 0x10;
constexpr unsigned kCapabilityPointer = 0x34;
constexpr unsigned kMaxCapabilities = 48;
constexpr uint16_t kSpeedMask = 0x000F;
constexpr unsigned kWidthShift = 4;
constexpr uint16_t kWidthMask = 0x3F;

}  // namespace

unsigned findPciExpressCapability(const std::vector<uint8_t>& space)
{
    if (space.size() < 0x40 || !(space[kStatusRegister] & kCapabilityListBit)) return 0;
    unsigned at = space[kCapabilityPointer] & 0xFC;
    for (unsigned steps = 0; at >= 0x40 && at + 2 <= space.size() && steps < kMaxCapabilities; ++steps) {
        if (space[at] == kPciExpressCapabilityId) return at;
        at = space[at + 1] & 0xFC;
    }
    return 0;
}

bool presentTrainedLink(std::vector<uint8_t>& space, unsigned speedCode, unsigned width)
{
    const unsigned cap = findPciExpressCapability(space);
    if (cap == 0 || cap + kLinkStatusOffset + 2 > space.size()) return false;
    const unsigned at = cap + kLinkStatusOffset;
    uint16_t status = static_cast<uint16_t>(space[at] | (space[at + 1] << 8));
    status = static_cast<uint16_t>(status & ~(kSpeedMask | (kWidthMask << kWidthShift)));
    status = static_cast<uint16_t>(status | (speedCode & kSpeedMask) | ((width & kWidthMask) << kWidthShift));
    space[at] = static_cast<uint8_t>(status & 0xFF);
    space[at + 1] = static_cast<uint8_t>(status >> 8);
    return true;
}

}  // namespace kelendpoint
