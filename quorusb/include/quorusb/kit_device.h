/** @file quorusb/kit_device.h
 * The host kit: the USB device base class of the card library, its endpoint
 * objects and configuration records. It finds cards by device interface GUID,
 * opens them through the active backend (libusb, WinUSB or the simulated
 * card), parses their descriptors and owns their endpoints. */
#ifndef QUORUSB_KIT_DEVICE_H
#define QUORUSB_KIT_DEVICE_H

#include "quorusb/export.h"
#include "quorusb/open_error.h"
#include "quorusb/usb_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quor::kit {
class Connection;
class EndpointQueue;
class OperationGate;
class DeviceOwnState;
}

/** One endpoint of an open card, made by the kit at open() and released at
 * close(). A caller may put an object of its own subclass (made with a null
 * connection, overriding transfer()) into CCyUSBDevice::endpointList; the
 * card operations then reach the card through its transfer().
 * @par Threads
 * transfer() on the thread of the operation that uses the endpoint (the
 * listener uses entry 3 on its own thread); abort() and resetPipe() from any
 * thread. */
class QUORUSB_API UsbEndpoint {
public:
    /** The time-out of a new endpoint, in milliseconds. */
    static constexpr uint32_t kDefaultTimeOutMs = 10000;
    /** The timeOut that waits without limit. */
    static constexpr uint32_t kNoTimeLimit = 0xFFFFFFFFu;

    uint8_t address = 0;         ///< the endpoint address; bit 7 set = IN (card to host)
    uint8_t attributes = 0;      ///< transfer type: 0 control, 1 iso, 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 0;  ///< maximum packet size from the descriptor
    uint8_t interval = 0;        ///< polling interval from the descriptor
    uint32_t timeOut = kDefaultTimeOutMs;  ///< ms a transfer may take before it is cancelled; kNoTimeLimit waits without limit

    /** An endpoint of `connection` as its descriptor describes it.
     * @param connection the kit's connection; null for a caller's subclass.
     * @param descriptor the endpoint's descriptor. */
    UsbEndpoint(quor::kit::Connection* connection, const _USB_ENDPOINT_DESCRIPTOR& descriptor);
    /** Releases the endpoint. */
    virtual ~UsbEndpoint();
    /** Not copyable. */
    UsbEndpoint(const UsbEndpoint&) = delete;
    /** Not copyable. @return nothing. */
    UsbEndpoint& operator=(const UsbEndpoint&) = delete;

    /** One transfer of `length` bytes in the endpoint's direction; waits for
     * its end. On time-out the transfer is cancelled.
     * @param buffer the bytes to send, or room for the bytes to receive.
     * @param length the bytes asked; replaced by the number of bytes actually
     *        moved, in every case.
     * @return true only when it completed without error within timeOut. */
    virtual bool transfer(uint8_t* buffer, uint32_t& length);

    /** Ends every transfer pending on this endpoint at once, unsuccessfully. */
    void abort();
    /** Clears a halt of the endpoint's pipe. @return true when the system did. */
    bool resetPipe();

    /** @return true for an IN (card to host) endpoint. */
    bool isIn() const { return (address & 0x80) != 0; }

protected:
    // Queued transfers reach the connection of their endpoint.
    friend class quor::kit::EndpointQueue;
    /** The connection the endpoint belongs to; null for a caller's subclass. */
    quor::kit::Connection* connection_;
};

/** Endpoint 0, with the setup fields its next transfer sends
 * (CCyUSBDevice::controlEndpoint). Control requests on one connection take
 * turns. */
class QUORUSB_API ControlEndpoint final : public UsbEndpoint {
public:
    CTL_XFER_TGT_TYPE target = TGT_DEVICE;       ///< recipient
    CTL_XFER_REQ_TYPE reqType = REQ_VENDOR;      ///< request type
    CTL_XFER_DIR_TYPE direction = DIR_TO_DEVICE; ///< direction of the data stage
    uint8_t reqCode = 0;                         ///< bRequest
    uint16_t value = 0;                          ///< wValue
    uint16_t index = 0;                          ///< wIndex

    /** Endpoint 0 of `connection`.
     * @param connection the kit's connection.
     * @param maxPacket0 endpoint 0's maximum packet size. */
    ControlEndpoint(quor::kit::Connection* connection, uint16_t maxPacket0);

    /** A control transfer with the standard setup packet built from the
     * fields above.
     * @param buffer the data stage.
     * @param length the data stage's length (at most 65535); replaced by the
     *        number of bytes moved.
     * @return true only when it completed without error within timeOut. */
    bool transfer(uint8_t* buffer, uint32_t& length) override;
};

/** One interface setting with its endpoints. */
struct QUORUSB_API CCyUSBInterface {
    _USB_INTERFACE_DESCRIPTOR descriptor{};          ///< the setting's descriptor
    std::vector<_USB_ENDPOINT_DESCRIPTOR> endpoints; ///< its endpoints, in descriptor order
};

/** The kit's record of one configuration (a value; copies are deep). */
struct QUORUSB_API CCyUSBConfig {
    _USB_CONFIGURATION_DESCRIPTOR descriptor{};  ///< the configuration's descriptor
    std::vector<CCyUSBInterface> interfaces;  ///< every interface setting, in descriptor order

    /** Parses a whole configuration descriptor blob.
     * @param blob the descriptor as the card sends it. @param size its length.
     * @param out receives the record.
     * @return false when it is malformed. @threadsany */
    static bool parse(const uint8_t* blob, size_t size, CCyUSBConfig& out);
};

/** The USB device base class: finds cards by device interface GUID, opens
 * them, reads their descriptors and owns their endpoints. CQuorUSBDevice
 * adds the card's operations.
 *
 * The text pointers it returns stay valid as long as the object and are
 * overwritten by the next open().
 * @par Threads
 * As CQuorUSBDevice: one thread drives the object; close(), open(),
 * assignment and the destructor may come from another thread and end the
 * calls in flight first (@ref threads). */
class QUORUSB_API CCyUSBDevice {
public:
    /** A closed device object for the cards under `interfaceGuid`.
     * @param window a window to register for device-change messages
     *        (Windows), or null.
     * @param interfaceGuid the cards' device interface GUID.
     * @param openAtOnce true: open card 0 at once. */
    CCyUSBDevice(void* window, GUID interfaceGuid, bool openAtOnce);
    /** A second object on the same connection.
     * @param other the object to copy. */
    CCyUSBDevice(const CCyUSBDevice& other);
    /** Lets go of this object's connection and shares `other`'s.
     * @param other the object to copy. @return this object. */
    CCyUSBDevice& operator=(const CCyUSBDevice& other);
    /** Ends calls in flight and closes. */
    ~CCyUSBDevice();

    /** @return the number of cards present under the object's GUID,
     *          enumerated afresh. @threadsany */
    uint8_t deviceCount();
    /** Closes any open connection, then opens card `dev` (in enumeration
     * order), reads its descriptors and strings, selects configuration 0 and
     * builds endpointList. A card that another program, or another
     * connection of this one, holds is busy (lastOpenError()).
     * @param dev the card's number, 0 = the first.
     * @return true on success; on failure the object is closed.
     * @threadsdevice */
    bool open(uint8_t dev);
    /** Closes the connection: ends calls in flight on other threads, then
     * releases descriptors and endpoint objects (the card stays open for
     * copies). No effect when closed. @threadsany */
    void close();
    /** @return true while the driver handle is valid. @threadsany */
    bool isOpen() const;
    /** Opens only the driver handle of card `dev`, without descriptors;
     * card operations need open().
     * @param dev the card's number.
     * @return false when the card cannot be opened. @threadsdevice */
    bool createHandle(uint8_t dev);
    /** Closes only the driver handle. @threadsdevice */
    void destroyHandle();
    /** Why the latest open() or createHandle() failed.
     * @return QuorOpenError::None after a success. */
    QuorOpenError lastOpenError() const { return lastOpenError_; }
    /** @return the driver handle; QUOR_INVALID_HANDLE while closed. */
    QUOR_HANDLE deviceHandle() const;
    /** @return the interface GUID given at construction. */
    GUID driverGUID() const { return guid_; }
    /** Asks the system to reset the card's USB port.
     * @return true when it did. @threadsdevice */
    bool reset();
    /** Asks the system to make the card disconnect and reconnect.
     * @return true when it did. @threadsdevice */
    bool reConnect();
    /** @return the device power state the system reports; 0 when it cannot be
     *          read (always on Linux). */
    uint8_t powerState();
    /** @return true when the power state is already 4 (suspended). */
    bool suspend();
    /** @return true when the power state is already 1 (working). */
    bool resume();

    /** @return 0 while closed, else the number of configurations. */
    uint8_t configCount() const;
    /** @return the number of the current configuration. */
    uint8_t config() const { return configIndex_; }
    /** Makes configuration `cfg` current and rebuilds endpointList.
     * @param cfg the configuration's number. @threadsdevice */
    void setConfig(uint8_t cfg);
    /** @return 0 while closed, else the number of interfaces of the current configuration. */
    uint8_t intfcCount() const;
    /** @return the number of the current interface. */
    uint8_t interFace() const { return interfaceIndex_; }
    /** @return the current alternate setting; 0xFF when it cannot be asked. */
    uint8_t altIntfc();
    /** @return the number of alternate settings of the current interface minus
     *          one; 0 when no configuration has been read. */
    uint8_t altIntfcCount() const;
    /** Selects an alternate setting and rebuilds endpointList.
     * @param alt the setting's number.
     * @return true when it is (or already was) current; false when the
     *         configuration has no such setting or the system refused.
     * @threadsdevice */
    bool setAltIntfc(uint8_t alt);
    /** @return 0 while closed, else the endpoints of the current setting plus one. */
    uint8_t endPointCount() const;

    /** Copies the device descriptor. @param descriptor receives it. */
    void getDeviceDescriptor(_USB_DEVICE_DESCRIPTOR* descriptor) const;
    /** Copies the current configuration's descriptor. @param descriptor receives it. */
    void getConfigDescriptor(_USB_CONFIGURATION_DESCRIPTOR* descriptor) const;
    /** Copies the current interface setting's descriptor. @param descriptor receives it. */
    void getIntfcDescriptor(_USB_INTERFACE_DESCRIPTOR* descriptor) const;
    /** A deep copy of the record of configuration `index`.
     * @param index the configuration's number; out of range gives configuration 0.
     * @return the record. */
    CCyUSBConfig getUSBConfig(int index) const;

    /** @return endpoint 0's maximum packet size. */
    uint8_t maxPacketSize() const { return deviceDescriptor_.bMaxPacketSize0; }
    /** @return the card's vendor ID. */
    uint16_t vendorID() const { return deviceDescriptor_.idVendor; }
    /** @return the card's product ID. */
    uint16_t productID() const { return deviceDescriptor_.idProduct; }
    /** @return the card's address on the bus. */
    uint8_t usbAddress() const { return usbAddress_; }
    /** @return the driver's version word. */
    uint32_t driverVersion() const { return driverVersion_; }
    /** @return the device path (e.g. "/dev/bus/usb/001/002"). */
    const char* devPath() const { return devPath_.c_str(); }
    /** @return the driver's device name. */
    const char* deviceName() const { return deviceName_.c_str(); }
    /** @return the driver's friendly name. */
    const char* friendlyName() const { return friendlyName_.c_str(); }
    /** @return the manufacturer string, UTF-16. */
    const char16_t* manufacturer() const { return manufacturer_.c_str(); }
    /** @return the product string, UTF-16. */
    const char16_t* product() const { return product_.c_str(); }
    /** @return the serial number string, UTF-16. */
    const char16_t* serialNumber() const { return serialNumber_.c_str(); }

    /** One line "state=<STATE> status=<NAME>" for a USB stack status code.
     * @param status the status code.
     * @param text receives the line; at least 64 bytes. @threadsany */
    static void usbdStatusString(uint32_t status, char* text);

    ControlEndpoint* controlEndpoint = nullptr;  ///< endpoint 0 while open, else null
    std::vector<UsbEndpoint*> endpointList;  ///< [0] control, then the setting's endpoints in order

protected:
    /** Held by a card operation (or a thread's pass over an endpoint) for its
     * whole run on this object. close(), open(), assignment and the
     * destructor end the transfers of runs still inside, wait until they
     * have left and only then release anything; meanwhile no run is let in.
     * Derived classes hold one around their own transfers. */
    class QUORUSB_API OperationScope {
    public:
        /** Enters a run of `device`. @param device the object. */
        explicit OperationScope(CCyUSBDevice& device);
        /** Leaves the run. */
        ~OperationScope();
        /** Not copyable. */
        OperationScope(const OperationScope&) = delete;
        /** Not copyable. @return nothing. */
        OperationScope& operator=(const OperationScope&) = delete;
        /** @return false when the object was closing: the run must not start. */
        bool admitted() const { return admitted_; }
        /** @return true once the object has begun to close: the run should end. */
        bool closing() const;

    private:
        quor::kit::OperationGate* gate_;
        bool admitted_;
    };

    /** The connection this object holds, for operations that serialise
     * exchanges with the other holders of the card.
     * @return the connection; null while closed. */
    quor::kit::Connection* kitConnection() const { return connection_.get(); }

private:
    // Ends the runs inside this object before its state goes.
    void waitForOperations();

    bool openAndDescribe(uint8_t dev);
    void clearState();
    void selectSetting(uint8_t configIndex, uint8_t altSetting);
    const CCyUSBInterface* currentSetting() const;

    // This object's own, never copied: its operation gate and its window's
    // registration for device-change messages.
    std::unique_ptr<quor::kit::DeviceOwnState> own_;
    GUID guid_;
    void* window_;
    std::shared_ptr<quor::kit::Connection> connection_;
    _USB_DEVICE_DESCRIPTOR deviceDescriptor_{};
    std::vector<CCyUSBConfig> configs_;
    uint8_t configIndex_ = 0;
    uint8_t interfaceIndex_ = 0;
    uint8_t altSetting_ = 0;
    uint8_t usbAddress_ = 0;
    uint32_t driverVersion_ = 0;
    std::string devPath_, deviceName_, friendlyName_;
    std::u16string manufacturer_, product_, serialNumber_;
    // Endpoints the last connection left unsettled, for the next open of
    // the same card (by device path).
    std::string carriedPath_;
    uint32_t carriedMarks_ = 0;
    QuorOpenError lastOpenError_ = QuorOpenError::None;
};

#endif
