// The design loaded into the simulated FPGA: what its registers do.
//
// The card decodes register commands itself and hands each word access to
// the design; a design keeps its registers in a RegisterStore (sparse storage
// of 32-bit words, 0 for a word never written). The plain design stores what
// the host writes and returns it on reads; richer designs (the card register
// map with its link and mailbox) override the hooks for the addresses they
// give behaviour to.
//
// The hooks run with the card's lock held: they must not call SimCard.
#ifndef CARDSIM_FPGA_DESIGN_H
#define CARDSIM_FPGA_DESIGN_H

#include "cardsim/export.h"

#include <cstdint>
#include <unordered_map>

namespace cardsim {

// Word address of FPGA_VERSION; read-only to the host.
constexpr uint32_t kFpgaVersionAddress = 0;
// The register space: 25-bit word addresses.
constexpr uint32_t kFpgaAddressMask = 0x01FFFFFFu;

class CARDSIM_API RegisterStore {
public:
    uint32_t get(uint32_t address) const
    {
        auto it = words_.find(address);
        return it == words_.end() ? 0u : it->second;
    }
    void set(uint32_t address, uint32_t value) { words_[address] = value; }
    void clear() { words_.clear(); }

private:
    std::unordered_map<uint32_t, uint32_t> words_;
};

class CARDSIM_API FpgaDesign {
public:
    virtual ~FpgaDesign();

    // The FPGA finished configuring: `regs` is empty except FPGA_VERSION,
    // which holds the loaded design's version.
    virtual void configured(RegisterStore& regs);

    // The host reads one word. The plain design returns what is stored.
    virtual uint32_t read(RegisterStore& regs, uint32_t address);

    // The host writes one word. The plain design stores it, except that
    // FPGA_VERSION ignores writes.
    virtual void write(RegisterStore& regs, uint32_t address, uint32_t value);
};

}  // namespace cardsim

#endif
