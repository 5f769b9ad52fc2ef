/*
 * Programs the card's link layer, then waits for the link to train. programLink writes the fixed
 * parameters and the speed and width held in the module state, and leaves the link forced to idle.
 * waitForLink then starts training and polls the link state, so it belongs after programLink, once
 * the settings are in place. decodeLinkSpeed stands apart from both and turns a register word into
 * a speed code.
 */
#include "link_setup.h"

#include "bios_log.h"
#include "bios_status.h"
#include "module_state.h"
#include "platform/clock.h"
#include "register_map.h"

namespace kelbios {

namespace {

constexpr uint32_t kFcUpdatePeriod = 25;
constexpr uint32_t kReplayTimer = 0x186A0000;
constexpr uint32_t kCompletionTimeout = 0x7FF;
constexpr uint32_t kResendPeriod = 0x20;
// The same six values go to the A and the B credit registers, index i to CREDIT_A0 + i and
// CREDIT_B0 + i.
constexpr uint32_t kCredits[reg::kCreditRegisters] = {3, 0x100, 1, 0x100, 2, 0};
constexpr uint32_t kLinkPollMs = 20;

}  // namespace

// Tests the faster speed first, so a word with bits 23 and 22 both set gives 8.0 GT/s.
uint32_t decodeLinkSpeed(uint32_t word)
{
    if (word & reg::kCurrentSpeed8GT) return PCIEKEL_SPEED_8_0GT;
    if (word & reg::kCurrentSpeed5GT) return PCIEKEL_SPEED_5_0GT;
    return PCIEKEL_SPEED_2_5GT;
}

_PCIEKEL_STATUS_t programLink(CQuorUSBKelBiosDevice& device)
{
    const ModuleState& s = state();

    KELBIOS_TRY(device.RegWrite(reg::INTERRUPT_CONTROL_A, 1));
    KELBIOS_TRY(device.RegWrite(reg::INTERRUPT_CONTROL_B, 0));
    KELBIOS_TRY(device.RegWrite(reg::INTERRUPT_CONTROL_C, 0));
    log("Interrupts disabled\n");

    log("Update Period for FC  .");
    KELBIOS_TRY(device.RegWrite(reg::FC_UPDATE_PERIOD, kFcUpdatePeriod));
    log("OK\n");

    log("Replay timer  .");
    KELBIOS_TRY(device.RegWrite(reg::REPLAY_TIMER, kReplayTimer));
    log("OK\n");

    KELBIOS_TRY(device.RegWrite(reg::COMPLETION_TIMEOUT, kCompletionTimeout));
    log("Completion timeout set to 0x7ff\n");

    KELBIOS_TRY(device.RegWrite(reg::RESEND_PERIOD, kResendPeriod));
    log("Resend period set to 0x20 clock cycles\n");

    for (unsigned i = 0; i < reg::kCreditRegisters; ++i) KELBIOS_TRY(device.RegWrite(reg::CREDIT_A0 + i, kCredits[i]));
    log("OK\n");
    for (unsigned i = 0; i < reg::kCreditRegisters; ++i) KELBIOS_TRY(device.RegWrite(reg::CREDIT_B0 + i, kCredits[i]));
    log("Credits programmed\n");

    uint32_t speed = 0;
    KELBIOS_TRY(device.RegRead(reg::LINK_SPEED, &speed));
    // Only bits 31..29 are replaced; the rest of the word is written back as read.
    speed &= ~reg::kLinkSpeedSettingMask;
    switch (s.configuredLinkSpeed) {
    case PCIEKEL_SPEED_2_5GT:
        log("Gen1 speed set\n");
        speed |= reg::kLinkSpeedGen1;
        break;
    case PCIEKEL_SPEED_5_0GT:
        log("Gen2 speed set\n");
        speed |= reg::kLinkSpeedGen2;
        break;
    // Takes 8.0 GT/s and also every code not named above.
    default:
        log("Gen3 speed set\n");
        speed |= reg::kLinkSpeedGen3;
        break;
    }
    KELBIOS_TRY(device.RegWrite(reg::LINK_SPEED, speed));

    const uint32_t width = s.configuredLinkWidth;
    // Width 4 is written as 0x40000, the lane count in bits 20..16.
    KELBIOS_TRY(device.RegWrite(reg::CAPABLE_LINK_WIDTH, width << reg::kLinkWidthShift));
    log("Capable link width set to x%lu\n", static_cast<unsigned long>(width));
    // One bit per lane: width 4 gives (1 << 4) - 1 = 0xF, lanes 0 to 3.
    KELBIOS_TRY(device.RegWrite(reg::RECEIVER_DETECT_LANES, (1u << width) - 1));
    log("Receiver detection set to lanes 0-%lu\n", static_cast<unsigned long>(width - 1));

    KELBIOS_TRY(device.RegWrite(reg::LINK_CONTROL, reg::kLinkControlForceIdle));
    log("Link forced to idle\n");

    KELBIOS_TRY(device.RegWrite(reg::CFG_ACCESS_CONTROL, reg::kSoftwareMode));
    log("Activated SW mode for config accesses\n");
    uint32_t access = 0;
    KELBIOS_TRY(device.RegRead(reg::CFG_ACCESS_CONTROL, &access));
    if (!(access & reg::kSoftwareMode)) log("SW mode not activated\n");
    return PCIEKEL_STATUS_SUCCESS;
}

_PCIEKEL_STATUS_t waitForLink(CQuorUSBKelBiosDevice& device, uint32_t timeoutMs)
{
    const unsigned long t = timeoutMs;
    // Replaces the whole register, which also clears the force-idle bit that programLink set.
    KELBIOS_TRY(device.RegWrite(reg::LINK_CONTROL, reg::kLinkControlStartTraining));
    log("Linktraining started(timeout=%lums)  .\n", t);
    mirror("Linktraining started. Please power on the system under test.(timeout=%lums)  .\n", t);
    log("Waiting for linkup  .\n");

    uint32_t status = 0;
    KELBIOS_TRY(device.RegRead(reg::LINK_STATUS, &status));
    uint64_t elapsed = 0;  // wide, so that a time-out near 2^32 ms cannot wrap it
    for (;;) {
        // A status of 0x0C000000 has bits 27 and 26 set and yields 3, link up.
        const uint32_t linkState = (status >> reg::kLinkStateShift) & 0x3;
        if (linkState == reg::kLinkStateUp) return PCIEKEL_STATUS_SUCCESS;
        log("No link yet(%lu)  .\n", static_cast<unsigned long>(linkState));
        quor::platform::sleepMs(kLinkPollMs);
        elapsed += kLinkPollMs;
        // Only the sleeps are counted, not the register reads. A time-out of 50 ms ends after
        // three sleeps, at 60; a time-out of 0 still gets one check and one sleep.
        if (elapsed >= timeoutMs) {
            logAndMirror("\nERROR: Could not establish link (timeout=%lums)\n", t);
            return PCIEKEL_STATUS_HW_INIT_FAILED;
        }
        log("Checking linkstate  .\n");
        KELBIOS_TRY(device.RegRead(reg::LINK_STATUS, &status));
    }
}

}  // namespace kelbios
