// The design in "gen3_ex_kel.rbf" as the host sees it: the card register map
// with the PCI Express link (training against the system under test, the
// negotiated speed and width).
#ifndef CARDSIM_GEN3_DESIGN_H
#define CARDSIM_GEN3_DESIGN_H

#include "cardsim/fpga_design.h"
#include "cardsim/sim_settings.h"

namespace cardsim {

namespace gen3 {
// Word addresses of the registers with behaviour.
constexpr uint32_t kLinkSpeed = 0x020002;       // 31..29 programmed; 23..21 current speed; 20..16 width
constexpr uint32_t kLinkControl = 0x020003;     // 11 force idle, 10 start training
constexpr uint32_t kLinkStatus = 0x02000E;      // 27..26 link state, 3 = up
constexpr uint32_t kCapableLinkWidth = 0x020001;  // 20..16
}  // namespace gen3

class Gen3Design : public FpgaDesign {
public:
    // `settings` are the card's live settings, read when the link trains.
    explicit Gen3Design(const SimSettings& settings) : settings_(settings) {}

    void configured(RegisterStore& regs) override;
    uint32_t read(RegisterStore& regs, uint32_t address) override;
    void write(RegisterStore& regs, uint32_t address, uint32_t value) override;

private:
    bool linkUp() const;
    uint32_t linkState() const;

    const SimSettings& settings_;
    bool training_ = false;
    uint64_t trainingStartUs_ = 0;
};

}  // namespace cardsim

#endif
