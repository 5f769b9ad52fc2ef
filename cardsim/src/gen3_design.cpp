#include "gen3_design.h"

#include "platform/clock.h"

#include <algorithm>

namespace cardsim {

namespace {

constexpr uint32_t kForceIdle = 1u << 11;
constexpr uint32_t kStartTraining = 1u << 10;
constexpr unsigned kLinkStateShift = 26;
constexpr uint32_t kLinkStateMask = 0x3u << kLinkStateShift;
constexpr uint32_t kStateDetect = 0;   // nobody on the far side
constexpr uint32_t kStateTraining = 1;
constexpr uint32_t kStateUp = 3;
constexpr uint32_t kCurrentFieldsMask = 0x00FF0000u;  // LINK_SPEED 23..16, read-only
constexpr unsigned kWidthShift = 16;

// Speed code of LINK_SPEED bits 31..29 as programmed (001, 011, 111).
uint32_t programmedSpeed(uint32_t word)
{
    switch (word >> 29) {
    case 0x7: return 3;
    case 0x3: return 2;
    default: return 1;
    }
}

}  // namespace

void Gen3Design::configured(RegisterStore&)
{
    training_ = false;
}

bool Gen3Design::linkUp() const
{
    if (!training_ || !settings_.sutPowered) return false;
    const uint64_t now = quor::platform::clock().nowUs();
    return now - trainingStartUs_ >= static_cast<uint64_t>(settings_.linkTrainingMs) * 1000u;
}

uint32_t Gen3Design::linkState() const
{
    if (!training_ || !settings_.sutPowered) return kStateDetect;
    return linkUp() ? kStateUp : kStateTraining;
}

uint32_t Gen3Design::read(RegisterStore& regs, uint32_t address)
{
    switch (address) {
    case gen3::kLinkStatus:
        return (regs.get(address) & ~kLinkStateMask) | (linkState() << kLinkStateShift);
    case gen3::kLinkSpeed: {
        uint32_t word = regs.get(address) & ~kCurrentFieldsMask;
        if (!linkUp()) return word;
        const uint32_t speed = std::min(programmedSpeed(word), std::max<uint32_t>(1, settings_.sutMaxSpeed));
        uint32_t capable = (regs.get(gen3::kCapableLinkWidth) >> kWidthShift) & 0x1F;
        const uint32_t width = std::min(std::max<uint32_t>(1, capable), std::max<uint32_t>(1, settings_.sutMaxWidth));
        if (settings_.reportCurrentSpeed) word |= 1u << (20 + speed);  // 1 -> bit 21, 2 -> 22, 3 -> 23
        return word | ((width & 0x1F) << kWidthShift);
    }
    default:
        return FpgaDesign::read(regs, address);
    }
}

void Gen3Design::write(RegisterStore& regs, uint32_t address, uint32_t value)
{
    if (address == gen3::kLinkControl) {
        if (value & kForceIdle) {
            training_ = false;
        } else if ((value & kStartTraining) && !training_) {
            training_ = true;
            trainingStartUs_ = quor::platform::clock().nowUs();
        }
    }
    if (address == gen3::kLinkSpeed) value &= ~kCurrentFieldsMask;
    FpgaDesign::write(regs, address, value);
}

}  // namespace cardsim
