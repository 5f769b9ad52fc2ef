// The public C++ headers compile after <windows.h> and <winusb.h>: GUID and
// the standard descriptors are the platform's own there, and the device
// class takes them.
#include <windows.h>
#include <winusb.h>

#include "KelBios.h"
#include "QuorUsb.h"

bool headersAfterWindowsCxx(const GUID& guid)
{
    return guid == quor::kit::kPrimaryInterfaceGuid;
}

USHORT headersAfterWinUsbCxx(const CQuorUSBDevice& device)
{
    USB_DEVICE_DESCRIPTOR descriptor{};
    device.getDeviceDescriptor(&descriptor);
    return descriptor.idVendor;
}
