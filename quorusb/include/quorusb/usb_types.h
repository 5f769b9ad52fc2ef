/** @file quorusb/usb_types.h
 * Plain USB and driver types the host kit exposes to its callers: the
 * interface GUID, the standard descriptors as host-order records, the
 * control-transfer setup enums and the driver handle. On Windows GUID and
 * the descriptors are the platform's own (guiddef.h, usbspec.h), with the
 * same fields. */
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
/** Defined once GUID is: a program with a GUID of its own defines it first
 * (with the same layout) to keep its own. */
#define QUORUSB_HAVE_GUID
/** Device interface class identifier, laid out as the Windows GUID. */
struct GUID {
    uint32_t Data1;   ///< first 8 hexadecimal digits
    uint16_t Data2;   ///< next 4 digits
    uint16_t Data3;   ///< next 4 digits
    uint8_t Data4[8]; ///< last 16 digits, one byte each in text order
};
#endif

/** Two GUIDs are equal when all their fields are.
 * @param a one GUID. @param b the other.
 * @return true when equal. @threadsany */
inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
/** Not operator==.
 * @param a one GUID. @param b the other.
 * @return true when they differ. @threadsany */
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#endif

/** Opaque driver handle of an open card (CCyUSBDevice::deviceHandle()). */
typedef void* QUOR_HANDLE;
/** The driver handle of a closed device object. */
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
/** The standard device descriptor (USB 2.0, 9.6.1). */
struct _USB_DEVICE_DESCRIPTOR {
    uint8_t bLength;             ///< 18
    uint8_t bDescriptorType;     ///< 1 (device)
    uint16_t bcdUSB;             ///< USB release, binary-coded decimal (0x0200)
    uint8_t bDeviceClass;        ///< class code
    uint8_t bDeviceSubClass;     ///< subclass code
    uint8_t bDeviceProtocol;     ///< protocol code
    uint8_t bMaxPacketSize0;     ///< endpoint 0's maximum packet size
    uint16_t idVendor;           ///< vendor ID
    uint16_t idProduct;          ///< product ID
    uint16_t bcdDevice;          ///< device release, binary-coded decimal
    uint8_t iManufacturer;       ///< index of the manufacturer string
    uint8_t iProduct;            ///< index of the product string
    uint8_t iSerialNumber;       ///< index of the serial number string
    uint8_t bNumConfigurations;  ///< number of configurations
};

/** The standard configuration descriptor (USB 2.0, 9.6.3). */
struct _USB_CONFIGURATION_DESCRIPTOR {
    uint8_t bLength;             ///< 9
    uint8_t bDescriptorType;     ///< 2 (configuration)
    uint16_t wTotalLength;       ///< length of the configuration with all its descriptors
    uint8_t bNumInterfaces;      ///< number of interfaces
    uint8_t bConfigurationValue; ///< the value that selects this configuration
    uint8_t iConfiguration;      ///< index of the configuration's string
    uint8_t bmAttributes;        ///< self-powered (bit 6), remote wake-up (bit 5)
    uint8_t MaxPower;            ///< bus power drawn, in 2 mA units
};

/** The standard interface descriptor (USB 2.0, 9.6.5). */
struct _USB_INTERFACE_DESCRIPTOR {
    uint8_t bLength;             ///< 9
    uint8_t bDescriptorType;     ///< 4 (interface)
    uint8_t bInterfaceNumber;    ///< the interface's number
    uint8_t bAlternateSetting;   ///< the alternate setting's number
    uint8_t bNumEndpoints;       ///< endpoints besides endpoint 0
    uint8_t bInterfaceClass;     ///< class code
    uint8_t bInterfaceSubClass;  ///< subclass code
    uint8_t bInterfaceProtocol;  ///< protocol code
    uint8_t iInterface;          ///< index of the interface's string
};

/** The standard endpoint descriptor (USB 2.0, 9.6.6). */
struct _USB_ENDPOINT_DESCRIPTOR {
    uint8_t bLength;             ///< 7
    uint8_t bDescriptorType;     ///< 5 (endpoint)
    uint8_t bEndpointAddress;    ///< number in bits 3..0; bit 7 set = IN
    uint8_t bmAttributes;        ///< transfer type in bits 1..0 (USB_ATTR_CONTROL ...)
    uint16_t wMaxPacketSize;     ///< maximum packet size
    uint8_t bInterval;           ///< polling interval
};
#endif

/** Recipient of a control request (ControlEndpoint::target). */
enum CTL_XFER_TGT_TYPE {
    TGT_DEVICE = 0, ///< the device
    TGT_INTFC = 1,  ///< an interface
    TGT_ENDPT = 2,  ///< an endpoint
    TGT_OTHER = 3   ///< other
};
/** Type of a control request (ControlEndpoint::reqType). */
enum CTL_XFER_REQ_TYPE {
    REQ_STD = 0,    ///< standard
    REQ_CLASS = 1,  ///< class
    REQ_VENDOR = 2  ///< vendor: every request of the card's firmware
};
/** Direction of a control request's data stage (ControlEndpoint::direction). */
enum CTL_XFER_DIR_TYPE {
    DIR_TO_DEVICE = 0,  ///< host to card
    DIR_FROM_DEVICE = 1 ///< card to host
};

/** Endpoint transfer types as in bmAttributes bits 1..0 (UsbEndpoint::attributes). */
enum : uint8_t {
    USB_ATTR_CONTROL = 0,      ///< control
    USB_ATTR_ISOCHRONOUS = 1,  ///< isochronous
    USB_ATTR_BULK = 2,         ///< bulk
    USB_ATTR_INTERRUPT = 3,    ///< interrupt
};

#endif
