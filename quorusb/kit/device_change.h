// The device-change window a device object is given: on Windows it is
// registered for WM_DEVICECHANGE messages about the object's device
// interface GUID (arrival and removal of a card) for as long as the object
// lives. Linux delivers no such messages to a window: there the handle is
// kept for callers that ask, and nothing is registered.
#ifndef QUORUSB_KIT_DEVICE_CHANGE_H
#define QUORUSB_KIT_DEVICE_CHANGE_H

#include "quorusb/usb_types.h"

#include <memory>

namespace quor::kit {

// Unregisters when destroyed.
class DeviceChangeRegistration {
public:
    explicit DeviceChangeRegistration(void* notification) : notification_(notification) {}
    ~DeviceChangeRegistration();
    DeviceChangeRegistration(const DeviceChangeRegistration&) = delete;
    DeviceChangeRegistration& operator=(const DeviceChangeRegistration&) = delete;

private:
    void* notification_;
};

// Null without a window, off Windows, or when Windows refused the
// registration (the object works without the messages).
std::unique_ptr<DeviceChangeRegistration> registerDeviceChange(void* window, const GUID& interfaceGuid);

}  // namespace quor::kit

#endif
