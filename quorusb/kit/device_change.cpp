/*
 * Ties a window to device-change messages for one interface GUID: registerDeviceChange() obtains
 * the notification handle and wraps it in a DeviceChangeRegistration, whose destructor hands it
 * back to Windows.
 */
#include "kit/device_change.h"

#if defined(_WIN32)
#include "kit/winusb/winusb_api.h"
#endif

namespace quor::kit {

#if defined(_WIN32)

DeviceChangeRegistration::~DeviceChangeRegistration()
{
    activeWinUsbApi().UnregisterDeviceNotification(notification_);
}

std::unique_ptr<DeviceChangeRegistration> registerDeviceChange(void* window, const GUID& interfaceGuid)
{
    if (!window) return nullptr;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceGuid;
    HDEVNOTIFY notification =
        activeWinUsbApi().RegisterDeviceNotificationW(static_cast<HWND>(window), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    // A refusal yields null instead of an object, so no null handle is wrapped here for the
    // destructor to unregister.
    if (!notification) return nullptr;
    return std::make_unique<DeviceChangeRegistration>(notification);
}

#else

DeviceChangeRegistration::~DeviceChangeRegistration()
{
    (void)notification_;
}

std::unique_ptr<DeviceChangeRegistration> registerDeviceChange(void*, const GUID&)
{
    return nullptr;
}

#endif

}  // namespace quor::kit
