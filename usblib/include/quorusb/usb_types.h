// Plain USB and driver types the host kit exposes to its callers: the
// interface GUID, the standard descriptors as host-order records, the
// control-transfer setup enums and the driver handle.
#ifndef QUORUSB_USB_TYPES_H
#define QUORUSB_USB_TYPES_H

#include <cstdint>

#if defined(_WIN32)
// Windows has its own GUID (and its comparison operators); ours must be the
// same type so that the exported names match what a Windows caller's
// headers produce.
#include <guiddef.h>
#else
#ifndef QUORUSB_HAVE_GUID
#define QUORUSB_HAVE_GUID
// Device interface class identifier, laid out as the Windows GUID.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
#endif

inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#endif

// Opaque driver handle of an open card.
typedef void* QUOR_HANDLE;
#define QUOR_INVALID_HANDLE (reinterpret_cast<QUOR_HANDLE>(~static_cast<uintptr_t>(0)))

#if defined(_WIN32)
// Windows declares the standard descriptors in <usbspec.h> (which <winusb.h>
// includes) under the same tags: ours are those, so that a program may
// include both. The platform's records are packed (the endpoint descriptor is
// 7 bytes there); the fields and their widths are the same as below, and no
// code depends on a record's size. <usbspec.h> needs a few base types of its
// own; they are the same typedefs as <windows.h>'s, so either may come first,
// and this header brings in nothing else of Windows (no min/max macros).
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
typedef unsigned long ULONG;
typedef unsigned long long ULONG64;
typedef wchar_t WCHAR;
#include <usbspec.h>
#else
// Standard USB descriptors, decoded field by field into host order (they are
// records for callers, not wire images).
struct _USB_DEVICE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct _USB_CONFIGURATION_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
};

struct _USB_INTERFACE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};

struct _USB_ENDPOINT_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};
#endif

// Setup fields of the control endpoint.
enum CTL_XFER_TGT_TYPE { TGT_DEVICE = 0, TGT_INTFC = 1, TGT_ENDPT = 2, TGT_OTHER = 3 };
enum CTL_XFER_REQ_TYPE { REQ_STD = 0, REQ_CLASS = 1, REQ_VENDOR = 2 };
enum CTL_XFER_DIR_TYPE { DIR_TO_DEVICE = 0, DIR_FROM_DEVICE = 1 };

// Endpoint transfer types as in bmAttributes bits 1..0.
enum : uint8_t {
    USB_ATTR_CONTROL = 0,
    USB_ATTR_ISOCHRONOUS = 1,
    USB_ATTR_BULK = 2,
    USB_ATTR_INTERRUPT = 3,
};

#endif
