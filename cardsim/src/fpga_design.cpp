#include "cardsim/fpga_design.h"

namespace cardsim {

FpgaDesign::~FpgaDesign() = default;

void FpgaDesign::configured(RegisterStore&) {}

uint32_t FpgaDesign::read(RegisterStore& regs, uint32_t address)
{
    return regs.get(address);
}

void FpgaDesign::write(RegisterStore& regs, uint32_t address, uint32_t value)
{
    if (address == kFpgaVersionAddress) return;
    regs.set(address, value);
}

}  // namespace cardsim
