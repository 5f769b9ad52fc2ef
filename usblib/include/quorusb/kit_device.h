// The host kit: the USB device base class of the card library, its endpoint
// objects and configuration records. It finds cards by device interface GUID,
// opens them through the active backend, parses their descriptors and owns
// their endpoints.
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

// One endpoint of an open card.
class QUORUSB_API UsbEndpoint {
public:
    static constexpr uint32_t kDefaultTimeOutMs = 10000;
    static constexpr uint32_t kNoTimeLimit = 0xFFFFFFFFu;

    uint8_t address = 0;         // bit 7 set = IN (card to host)
    uint8_t attributes = 0;      // transfer type: 0 control, 1 iso, 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    uint32_t timeOut = kDefaultTimeOutMs;  // ms; kNoTimeLimit waits without limit

    UsbEndpoint(quor::kit::Connection* connection, const _USB_ENDPOINT_DESCRIPTOR& descriptor);
    virtual ~UsbEndpoint();
    UsbEndpoint(const UsbEndpoint&) = delete;
    UsbEndpoint& operator=(const UsbEndpoint&) = delete;

    // One transfer of `length` bytes in the endpoint's direction. True only
    // when it completed without error within timeOut; `length` is replaced by
    // the number of bytes actually moved, in every case.
    virtual bool transfer(uint8_t* buffer, uint32_t& length);

    // Ends every transfer pending on this endpoint at once, unsuccessfully.
    void abort();
    // Clears a halt of the endpoint's pipe.
    bool resetPipe();

    bool isIn() const { return (address & 0x80) != 0; }

protected:
    // Queued transfers reach the connection of their endpoint.
    friend class quor::kit::EndpointQueue;
    quor::kit::Connection* connection_;
};

// Endpoint 0, with the setup fields its next transfer sends.
class QUORUSB_API ControlEndpoint final : public UsbEndpoint {
public:
    CTL_XFER_TGT_TYPE target = TGT_DEVICE;
    CTL_XFER_REQ_TYPE reqType = REQ_VENDOR;
    CTL_XFER_DIR_TYPE direction = DIR_TO_DEVICE;
    uint8_t reqCode = 0;
    uint16_t value = 0;
    uint16_t index = 0;

    ControlEndpoint(quor::kit::Connection* connection, uint16_t maxPacket0);

    // A control transfer with the standard setup packet built from the fields
    // above and a data stage of `length` bytes (at most 65535).
    bool transfer(uint8_t* buffer, uint32_t& length) override;
};

// One interface setting with its endpoints.
struct QUORUSB_API CCyUSBInterface {
    _USB_INTERFACE_DESCRIPTOR descriptor{};
    std::vector<_USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// The kit's record of one configuration (a value; copies are deep).
struct QUORUSB_API CCyUSBConfig {
    _USB_CONFIGURATION_DESCRIPTOR descriptor{};
    std::vector<CCyUSBInterface> interfaces;  // every interface setting, in descriptor order

    // Parses a whole configuration descriptor blob; false when it is malformed.
    static bool parse(const uint8_t* blob, size_t size, CCyUSBConfig& out);
};

class QUORUSB_API CCyUSBDevice {
public:
    CCyUSBDevice(void* window, GUID interfaceGuid, bool openAtOnce);
    CCyUSBDevice(const CCyUSBDevice& other);
    CCyUSBDevice& operator=(const CCyUSBDevice& other);
    ~CCyUSBDevice();

    uint8_t deviceCount();
    bool open(uint8_t dev);
    void close();
    bool isOpen() const;
    bool createHandle(uint8_t dev);
    void destroyHandle();
    // Why the latest open() or createHandle() failed; None after a success.
    QuorOpenError lastOpenError() const { return lastOpenError_; }
    QUOR_HANDLE deviceHandle() const;
    GUID driverGUID() const { return guid_; }
    bool reset();
    bool reConnect();
    uint8_t powerState();
    bool suspend();
    bool resume();

    uint8_t configCount() const;
    uint8_t config() const { return configIndex_; }
    void setConfig(uint8_t cfg);
    uint8_t intfcCount() const;
    uint8_t interFace() const { return interfaceIndex_; }
    uint8_t altIntfc();
    uint8_t altIntfcCount() const;
    bool setAltIntfc(uint8_t alt);
    uint8_t endPointCount() const;

    void getDeviceDescriptor(_USB_DEVICE_DESCRIPTOR* descriptor) const;
    void getConfigDescriptor(_USB_CONFIGURATION_DESCRIPTOR* descriptor) const;
    void getIntfcDescriptor(_USB_INTERFACE_DESCRIPTOR* descriptor) const;
    CCyUSBConfig getUSBConfig(int index) const;

    uint8_t maxPacketSize() const { return deviceDescriptor_.bMaxPacketSize0; }
    uint16_t vendorID() const { return deviceDescriptor_.idVendor; }
    uint16_t productID() const { return deviceDescriptor_.idProduct; }
    uint8_t usbAddress() const { return usbAddress_; }
    uint32_t driverVersion() const { return driverVersion_; }
    const char* devPath() const { return devPath_.c_str(); }
    const char* deviceName() const { return deviceName_.c_str(); }
    const char* friendlyName() const { return friendlyName_.c_str(); }
    const char16_t* manufacturer() const { return manufacturer_.c_str(); }
    const char16_t* product() const { return product_.c_str(); }
    const char16_t* serialNumber() const { return serialNumber_.c_str(); }

    // One line "state=<STATE> status=<NAME>" for a USB stack status code.
    static void usbdStatusString(uint32_t status, char* text);

    ControlEndpoint* controlEndpoint = nullptr;
    std::vector<UsbEndpoint*> endpointList;  // [0] control, then the setting's endpoints in order

protected:
    // Held by a card operation (or a thread's pass over an endpoint) for its
    // whole run on this object. close(), open(), assignment and the
    // destructor end the transfers of runs still inside, wait until they
    // have left and only then release anything; meanwhile no run is let in.
    class QUORUSB_API OperationScope {
    public:
        explicit OperationScope(CCyUSBDevice& device);
        ~OperationScope();
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;
        // False when the object was closing: the run must not start.
        bool admitted() const { return admitted_; }
        // True once the object has begun to close: the run should end.
        bool closing() const;

    private:
        quor::kit::OperationGate* gate_;
        bool admitted_;
    };

    // The connection this object holds (null while closed), for operations
    // that serialise exchanges with the other holders of the card.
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
