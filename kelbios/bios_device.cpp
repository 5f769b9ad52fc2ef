/*
 * Turns the card library's one-word register transfers into BIOS statuses, so that any non-zero
 * card error becomes one read or one write failure, and holds the single ModuleState that state()
 * hands to its callers.
 */
#include "KelBios.h"
#include "module_state.h"

CQuorUSBKelBiosDevice::CQuorUSBKelBiosDevice(void* window, GUID interfaceGuid, int openAtOnce)
    : CQuorUSBDevice(window, interfaceGuid, openAtOnce)
{
}

CQuorUSBKelBiosDevice::CQuorUSBKelBiosDevice(const CQuorUSBKelBiosDevice& other) = default;
CQuorUSBKelBiosDevice& CQuorUSBKelBiosDevice::operator=(const CQuorUSBKelBiosDevice& other) = default;
CQuorUSBKelBiosDevice::~CQuorUSBKelBiosDevice() = default;

_PCIEKEL_STATUS_t CQuorUSBKelBiosDevice::RegWrite(uint32_t address, uint32_t value)
{
    return writeFpga(&value, 1, address, 0) == 0 ? PCIEKEL_STATUS_SUCCESS : PCIEKEL_STATUS_REG_WRITE_FAILED;
}

_PCIEKEL_STATUS_t CQuorUSBKelBiosDevice::RegRead(uint32_t address, uint32_t* value)
{
    return readFpga(value, 1, address, 0) == 0 ? PCIEKEL_STATUS_SUCCESS : PCIEKEL_STATUS_REG_READ_FAILED;
}

namespace kelbios {

ModuleState& state()
{
    // Built on the first call, so it does not depend on static initialisation order.
    static ModuleState module;
    return module;
}

}  // namespace kelbios
