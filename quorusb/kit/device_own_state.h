// What a device object holds for itself alone and never shares with its
// copies: the gate of the operations running on it and its window's
// registration for device-change messages. It sits behind one pointer in the
// device class, so that what an object keeps for itself can grow without
// changing the size of a class that programs built against an earlier
// version allocate.
#ifndef QUORUSB_KIT_DEVICE_OWN_STATE_H
#define QUORUSB_KIT_DEVICE_OWN_STATE_H

#include "kit/device_change.h"
#include "kit/operation_gate.h"

#include <array>
#include <cstdint>
#include <memory>

namespace quor::kit {

struct DeviceOwnState {
    DeviceOwnState(void* window, const GUID& interfaceGuid)
        : deviceChange(registerDeviceChange(window, interfaceGuid))
    {
    }

    OperationGate gate;
    // Null without a window (and off Windows).
    std::unique_ptr<DeviceChangeRegistration> deviceChange;
    // Replies the card still owed when the object closed, for its next
    // connection to the same card (beside the unsettled marks).
    std::array<uint32_t, 32> carriedOwed{};
    // Endpoints left halted (they stay so on the card until cleared).
    uint32_t carriedHalts = 0;
};

}  // namespace quor::kit

#endif
