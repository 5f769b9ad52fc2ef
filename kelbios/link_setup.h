// Link programming and the link-training wait.
#ifndef KELBIOS_LINK_SETUP_H
#define KELBIOS_LINK_SETUP_H

#include "KelBios.h"

namespace kelbios {

// Fixed link-layer parameters, the configured speed and width, link idle,
// software mode for configuration accesses.
_PCIEKEL_STATUS_t programLink(CQuorUSBKelBiosDevice& device);

// Starts training and polls every 20 ms until the link is up or `timeoutMs`
// of sleeping has passed.
_PCIEKEL_STATUS_t waitForLink(CQuorUSBKelBiosDevice& device, uint32_t timeoutMs);

// Speed code of a LINK_SPEED word: bit 23, then 22, then 21; none gives 1.
uint32_t decodeLinkSpeed(uint32_t linkSpeedWord);

}  // namespace kelbios

#endif
