// Every call the WinUSB backend makes to Windows about a card, as one table
// of function pointers with the platform's own signatures. The backend calls
// none of these functions but through the table, so that a test can put a
// model of the operating system under it (a real WinUsb_* call without
// Windows' driver behind it cannot be made).
#ifndef QUORUSB_KIT_WINUSB_API_H
#define QUORUSB_KIT_WINUSB_API_H

#include <windows.h>
// After windows.h.
#include <dbt.h>
#include <setupapi.h>
#include <winusb.h>

namespace quor::kit {

struct WinUsbApi {
    // Device interfaces of a class: the cards present.
    decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
    decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailW) SetupDiGetDeviceInterfaceDetailW;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;

    // The card's device file.
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::CloseHandle) CloseHandle;

    // WinUSB on that file.
    decltype(&::WinUsb_Initialize) WinUsb_Initialize;
    decltype(&::WinUsb_Free) WinUsb_Free;
    decltype(&::WinUsb_GetDescriptor) WinUsb_GetDescriptor;
    decltype(&::WinUsb_QueryInterfaceSettings) WinUsb_QueryInterfaceSettings;
    decltype(&::WinUsb_QueryPipe) WinUsb_QueryPipe;
    decltype(&::WinUsb_SetPipePolicy) WinUsb_SetPipePolicy;
    decltype(&::WinUsb_ControlTransfer) WinUsb_ControlTransfer;
    decltype(&::WinUsb_ReadPipe) WinUsb_ReadPipe;
    decltype(&::WinUsb_WritePipe) WinUsb_WritePipe;
    decltype(&::WinUsb_GetOverlappedResult) WinUsb_GetOverlappedResult;
    decltype(&::WinUsb_AbortPipe) WinUsb_AbortPipe;
    decltype(&::WinUsb_ResetPipe) WinUsb_ResetPipe;
    decltype(&::WinUsb_SetCurrentAlternateSetting) WinUsb_SetCurrentAlternateSetting;
    decltype(&::WinUsb_GetCurrentAlternateSetting) WinUsb_GetCurrentAlternateSetting;

    // Cancelling one overlapped request on the file (a control transfer:
    // WinUsb_AbortPipe does not reach the default pipe).
    decltype(&::CancelIoEx) CancelIoEx;

    // Waiting for an overlapped transfer's event (with the transfer's
    // time-out: the one place the backend lets time pass).
    decltype(&::WaitForSingleObject) WaitForSingleObject;

    // The device-change window.
    decltype(&::RegisterDeviceNotificationW) RegisterDeviceNotificationW;
    decltype(&::UnregisterDeviceNotification) UnregisterDeviceNotification;
};

// The table of Windows' own functions.
const WinUsbApi& systemWinUsbApi();

// The table the device class registers its device-change window through:
// Windows' own unless a test installed another (null restores it). The
// caller keeps `api` alive while installed; only while no device object
// with a window exists.
const WinUsbApi& activeWinUsbApi();
void setActiveWinUsbApi(const WinUsbApi* api);

}  // namespace quor::kit

#endif
