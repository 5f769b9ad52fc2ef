// The BIOS's module state: one per process, zero or absent at load.
#ifndef KELBIOS_MODULE_STATE_H
#define KELBIOS_MODULE_STATE_H

#include "KelBios.h"
#include "tlp_trace.h"

#include <cstdint>

namespace kelbios {

struct ModuleState {
    // The library's one card device: created by the first initialisation,
    // kept until the process ends.
    CQuorUSBKelBiosDevice* device = nullptr;
    // FPGA_VERSION read right after this process loaded the image; 0 = none.
    uint32_t rememberedFpgaVersion = 0;
    // From "kelbios.ini": speed code and lanes.
    uint32_t configuredLinkSpeed = PCIEKEL_SPEED_8_0GT;
    uint32_t configuredLinkWidth = 1;
    // Completions sent since the library was loaded; never reset.
    uint32_t completionCounter = 0;
    // The trace's held configuration request.
    HeldRequest heldRequest;
};

// Reached by the project's own tests through the static archive (they start each case from the
// state of a freshly loaded library).
ModuleState& state();

}  // namespace kelbios

#endif
