#include "kit/winusb/winusb_api.h"

#include <atomic>

namespace quor::kit {

const WinUsbApi& systemWinUsbApi()
{
    static const WinUsbApi api = {
        &::SetupDiGetClassDevsW,
        &::SetupDiEnumDeviceInterfaces,
        &::SetupDiGetDeviceInterfaceDetailW,
        &::SetupDiDestroyDeviceInfoList,
        &::CreateFileW,
        &::CloseHandle,
        &::WinUsb_Initialize,
        &::WinUsb_Free,
        &::WinUsb_GetDescriptor,
        &::WinUsb_QueryInterfaceSettings,
        &::WinUsb_QueryPipe,
        &::WinUsb_SetPipePolicy,
        &::WinUsb_ControlTransfer,
        &::WinUsb_ReadPipe,
        &::WinUsb_WritePipe,
        &::WinUsb_GetOverlappedResult,
        &::WinUsb_AbortPipe,
        &::WinUsb_ResetPipe,
        &::WinUsb_SetCurrentAlternateSetting,
        &::WinUsb_GetCurrentAlternateSetting,
        &::CancelIoEx,
        &::WaitForSingleObject,
        &::RegisterDeviceNotificationW,
        &::UnregisterDeviceNotification,
    };
    return api;
}

namespace {
std::atomic<const WinUsbApi*> installed{nullptr};
}

const WinUsbApi& activeWinUsbApi()
{
    const WinUsbApi* api = installed.load(std::memory_order_acquire);
    return api ? *api : systemWinUsbApi();
}

void setActiveWinUsbApi(const WinUsbApi* api)
{
    installed.store(api, std::memory_order_release);
}

}  // namespace quor::kit
