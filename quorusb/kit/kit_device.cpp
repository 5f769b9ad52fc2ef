/*
 * Opens a card, reads its descriptors and keeps the current choice of configuration, interface and
 * alternate setting. open() runs openAndDescribe(), which has createHandle() replace the
 * connection, parses the descriptors and lets selectSetting() fill endpointList. Copies share the
 * Connection, and with it the endpoint pointers, but each has its own gate and window
 * registration. Closing keeps a fixed order: waitForOperations() drains the gate, clearState()
 * drops the connection, and the gate is reopened. What clearState() saves of the old connection
 * passes to the next one on the same device path.
 */
#include "kit/backend.h"
#include "kit/connection.h"
#include "kit/device_own_state.h"
#include "kit/open_error.h"
#include "quorusb/kit_device.h"

#include <mutex>
#include <new>

using quor::kit::activeBackend;
using quor::kit::Connection;
using quor::kit::OpenError;

namespace {

constexpr size_t kDeviceDescriptorSize = 18;

// Reads little-endian whatever the host's byte order: bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool parseDeviceDescriptor(const std::vector<uint8_t>& raw, _USB_DEVICE_DESCRIPTOR& d)
{
    // A shorter blob is refused before any byte is read; a longer one is accepted and its tail
    // ignored.
    if (raw.size() < kDeviceDescriptorSize) return false;
    const uint8_t* p = raw.data();
    d.bLength = p[0];
    d.bDescriptorType = p[1];
    d.bcdUSB = le16(p + 2);
    d.bDeviceClass = p[4];
    d.bDeviceSubClass = p[5];
    d.bDeviceProtocol = p[6];
    d.bMaxPacketSize0 = p[7];
    d.idVendor = le16(p + 8);
    d.idProduct = le16(p + 10);
    d.bcdDevice = le16(p + 12);
    d.iManufacturer = p[14];
    d.iProduct = p[15];
    d.iSerialNumber = p[16];
    d.bNumConfigurations = p[17];
    return true;
}

}  // namespace

CCyUSBDevice::CCyUSBDevice(void* window, GUID interfaceGuid, bool openAtOnce)
    : own_(std::make_unique<quor::kit::DeviceOwnState>(window, interfaceGuid)),
      guid_(interfaceGuid),
      window_(window)
{
    // own_ must exist by now: opening begins with a close(), which drains the gate in own_.
    if (openAtOnce) open(0);
}

// Everything but the gate: runs on the source are not runs on the copy.
CCyUSBDevice::CCyUSBDevice(const CCyUSBDevice& other)
    : controlEndpoint(other.controlEndpoint),
      endpointList(other.endpointList),
      own_(std::make_unique<quor::kit::DeviceOwnState>(other.window_, other.guid_)),
      guid_(other.guid_),
      window_(other.window_),
      connection_(other.connection_),
      deviceDescriptor_(other.deviceDescriptor_),
      configs_(other.configs_),
      configIndex_(other.configIndex_),
      interfaceIndex_(other.interfaceIndex_),
      altSetting_(other.altSetting_),
      usbAddress_(other.usbAddress_),
      driverVersion_(other.driverVersion_),
      devPath_(other.devPath_),
      deviceName_(other.deviceName_),
      friendlyName_(other.friendlyName_),
      manufacturer_(other.manufacturer_),
      product_(other.product_),
      serialNumber_(other.serialNumber_)
{
}

CCyUSBDevice& CCyUSBDevice::operator=(const CCyUSBDevice& other)
{
    // Self-assignment would otherwise abort the object's own running operations for nothing.
    if (this == &other) return *this;
    // Running operations may still use the old connection and endpoints, so they must end before
    // any member is replaced. The gate is reopened only after the last member is copied.
    waitForOperations();
    controlEndpoint = other.controlEndpoint;
    endpointList = other.endpointList;
    guid_ = other.guid_;
    window_ = other.window_;
    own_->deviceChange.reset();
    own_->deviceChange = quor::kit::registerDeviceChange(window_, guid_);
    connection_ = other.connection_;
    deviceDescriptor_ = other.deviceDescriptor_;
    configs_ = other.configs_;
    configIndex_ = other.configIndex_;
    interfaceIndex_ = other.interfaceIndex_;
    altSetting_ = other.altSetting_;
    usbAddress_ = other.usbAddress_;
    driverVersion_ = other.driverVersion_;
    devPath_ = other.devPath_;
    deviceName_ = other.deviceName_;
    friendlyName_ = other.friendlyName_;
    manufacturer_ = other.manufacturer_;
    product_ = other.product_;
    serialNumber_ = other.serialNumber_;
    own_->gate.reopen();
    return *this;
}

CCyUSBDevice::~CCyUSBDevice()
{
    close();
}

CCyUSBDevice::OperationScope::OperationScope(CCyUSBDevice& device)
    : gate_(&device.own_->gate), admitted_(gate_->enter())
{
}

CCyUSBDevice::OperationScope::~OperationScope()
{
    // Only an admitted entry is matched by a leave(), which keeps the gate's count balanced.
    if (admitted_) gate_->leave();
}

bool CCyUSBDevice::OperationScope::closing() const
{
    return gate_->closing();
}

void CCyUSBDevice::waitForOperations()
{
    Connection* connection = connection_.get();
    // The callback aborts what is in flight, so that the wait need not last until transfers time
    // out. The caller has to reopen the gate once it has changed the state.
    own_->gate.drain([connection] {
        if (connection) connection->abortAll();
    });
}

uint8_t CCyUSBDevice::deviceCount()
{
    const unsigned count = activeBackend().deviceCount(guid_);
    // Clamped, not cut: 300 cards report 255, where a bare cast would give 44.
    return static_cast<uint8_t>(count > 255 ? 255 : count);
}

void CCyUSBDevice::clearState()
{
    // Without a connection the values saved earlier stay as they are, so a second close() does not
    // lose them.
    if (connection_) {
        // The lock covers only the copying. It must be released before connection_.reset(), which
        // may destroy the connection it was taken from.
        std::lock_guard<std::mutex> lock(connection_->exchangeLock());
        carriedPath_ = connection_->info().devicePath;
        carriedMarks_ = connection_->unsettledMarks();
        own_->carriedOwed = connection_->owedByEndpoint();
        own_->carriedHalts = connection_->haltMarks();
    }
    connection_.reset();
    controlEndpoint = nullptr;
    endpointList.clear();
    deviceDescriptor_ = {};
    configs_.clear();
    configIndex_ = 0;
    interfaceIndex_ = 0;
    altSetting_ = 0;
    usbAddress_ = 0;
    driverVersion_ = 0;
    devPath_.clear();
    deviceName_.clear();
    friendlyName_.clear();
    manufacturer_.clear();
    product_.clear();
    serialNumber_.clear();
}

bool CCyUSBDevice::createHandle(uint8_t dev)
{
    // Besides ending the old connection, this saves its marks, ready for the path comparison below
    // when the same card is opened again.
    close();
    try {
        OpenError error = OpenError::None;
        auto device = activeBackend().open(guid_, dev, error);
        if (!device) {
            // A backend that fails without giving a reason is reported as Failed, not as None.
            lastOpenError_ = quor::kit::publicOpenError(error == OpenError::None ? OpenError::Failed : error);
            return false;
        }
        connection_ = std::make_shared<Connection>(std::move(device));
        // The marks describe one card's state, so they are handed on only when the new connection
        // has the path they were saved under.
        if ((carriedMarks_ || own_->carriedHalts) && carriedPath_ == connection_->info().devicePath) {
            std::lock_guard<std::mutex> lock(connection_->exchangeLock());
            connection_->addUnsettledMarks(carriedMarks_);
            connection_->addOwed(own_->carriedOwed);
            connection_->addHaltMarks(own_->carriedHalts);
        }
        lastOpenError_ = QuorOpenError::None;
        return true;
    } catch (const std::bad_alloc&) {
        clearState();
        lastOpenError_ = QuorOpenError::Failed;
        return false;
    }
}

void CCyUSBDevice::destroyHandle()
{
    close();
}

// Opening builds records and endpoint objects: without the memory for them
// the card stays closed.
bool CCyUSBDevice::open(uint8_t dev)
{
    try {
        return openAndDescribe(dev);
    } catch (const std::bad_alloc&) {
        // The exception can come after connection_ was set, so a half-filled object has to be
        // emptied.
        clearState();
        lastOpenError_ = QuorOpenError::Failed;
        return false;
    }
}

bool CCyUSBDevice::openAndDescribe(uint8_t dev)
{
    if (!createHandle(dev)) return false;
    const auto& info = connection_->info();
    // Collected in a local list, so that configs_ is replaced only when every descriptor has
    // parsed.
    std::vector<CCyUSBConfig> configs;
    for (const auto& blob : info.configDescriptors) {
        CCyUSBConfig config;
        if (!CCyUSBConfig::parse(blob.data(), blob.size(), config)) {
            clearState();
            lastOpenError_ = QuorOpenError::Failed;
            return false;
        }
        configs.push_back(std::move(config));
    }
    // An empty list must be refused here, because selectSetting() indexes configs_ without a check
    // of its own.
    if (!parseDeviceDescriptor(info.deviceDescriptor, deviceDescriptor_) || configs.empty()) {
        clearState();
        lastOpenError_ = QuorOpenError::Failed;
        return false;
    }
    configs_ = std::move(configs);
    usbAddress_ = info.deviceAddress;
    driverVersion_ = info.driverVersion;
    devPath_ = info.devicePath;
    deviceName_ = info.deviceName;
    friendlyName_ = info.friendlyName;
    manufacturer_ = info.manufacturer;
    product_ = info.product;
    serialNumber_ = info.serialNumber;

    // An active index outside the parsed list falls back to 0, an entry the check above
    // guarantees.
    const uint8_t configIndex = info.activeConfigIndex < configs_.size() ? info.activeConfigIndex : 0;
    const int alt = connection_->device().currentAltSetting();
    // A negative answer means the current setting is not known; 0 is assumed then.
    selectSetting(configIndex, alt < 0 ? 0 : static_cast<uint8_t>(alt));
    return true;
}

void CCyUSBDevice::close()
{
    waitForOperations();
    clearState();
    own_->gate.reopen();
}

bool CCyUSBDevice::isOpen() const
{
    return connection_ != nullptr;
}

QUOR_HANDLE CCyUSBDevice::deviceHandle() const
{
    // The handle is the address of the shared Connection, so it is good only as long as that
    // object lives.
    return connection_ ? static_cast<QUOR_HANDLE>(connection_.get()) : QUOR_INVALID_HANDLE;
}

bool CCyUSBDevice::reset()
{
    return connection_ && connection_->device().reset();
}

bool CCyUSBDevice::reConnect()
{
    return connection_ && connection_->device().reconnect();
}

// Linux exposes no device power states to a user-space driver: the state
// cannot be read, and suspend and resume cannot be asked for.
uint8_t CCyUSBDevice::powerState()
{
    return 0;
}

bool CCyUSBDevice::suspend()
{
    return powerState() == 4;
}

bool CCyUSBDevice::resume()
{
    return powerState() == 1;
}

uint8_t CCyUSBDevice::configCount() const
{
    return connection_ ? static_cast<uint8_t>(configs_.size()) : 0;
}

// Prefers the setting with the current alternate number, else the interface's first one, and gives
// null when the interface has none. The pointer leads into configs_ and must not be kept across an
// open or close.
const CCyUSBInterface* CCyUSBDevice::currentSetting() const
{
    if (configIndex_ >= configs_.size()) return nullptr;
    const auto& config = configs_[configIndex_];
    const CCyUSBInterface* first = nullptr;
    for (const auto& setting : config.interfaces) {
        if (setting.descriptor.bInterfaceNumber != interfaceIndex_) continue;
        if (!first) first = &setting;
        if (setting.descriptor.bAlternateSetting == altSetting_) return &setting;
    }
    return first;
}

void CCyUSBDevice::selectSetting(uint8_t configIndex, uint8_t altSetting)
{
    configIndex_ = configIndex;
    altSetting_ = altSetting;
    const auto& interfaces = configs_[configIndex_].interfaces;
    // currentSetting() below reads the configuration, interface and alternate numbers, so all
    // three are set before it is called.
    interfaceIndex_ = interfaces.empty() ? 0 : connection_->info().interfaceNumber;
    controlEndpoint = connection_->controlEndpoint(deviceDescriptor_.bMaxPacketSize0);
    // Endpoint zero takes the first place, and the old list is dropped. A setting with four
    // endpoints thus gives five entries, which is also what endPointCount() returns.
    endpointList.assign(1, controlEndpoint);
    if (const CCyUSBInterface* setting = currentSetting()) {
        // The lookup may have fallen back: if 3 was asked for and the interface lists only 0 and
        // 1, altSetting_ becomes 0, in step with the endpoints added next.
        altSetting_ = setting->descriptor.bAlternateSetting;
        for (UsbEndpoint* ep : connection_->endpointsFor(configIndex_, *setting)) endpointList.push_back(ep);
    }
}

void CCyUSBDevice::setConfig(uint8_t cfg)
{
    // Only configurations the card described can be made current.
    if (!connection_ || cfg >= configs_.size()) return;
    // The alternate number is carried over; selectSetting() corrects it if the new configuration
    // has no such setting.
    selectSetting(cfg, altSetting_);
}

uint8_t CCyUSBDevice::intfcCount() const
{
    return connection_ && configIndex_ < configs_.size() ? configs_[configIndex_].descriptor.bNumInterfaces : 0;
}

uint8_t CCyUSBDevice::altIntfc()
{
    if (!connection_) return 0xFF;
    // The device is asked instead of reading altSetting_. 0xFF stands both for a closed object and
    // for a setting the device cannot tell.
    const int alt = connection_->device().currentAltSetting();
    return alt < 0 ? 0xFF : static_cast<uint8_t>(alt);
}

uint8_t CCyUSBDevice::altIntfcCount() const
{
    if (configIndex_ >= configs_.size()) return 0;
    unsigned settings = 0;
    for (const auto& setting : configs_[configIndex_].interfaces)
        if (setting.descriptor.bInterfaceNumber == interfaceIndex_) ++settings;
    // The first setting is not counted: alternates 0, 1 and 2 give 2. No setting at all is handled
    // apart, since 0 - 1 would wrap to 255.
    return settings ? static_cast<uint8_t>(settings - 1) : 0;
}

bool CCyUSBDevice::setAltIntfc(uint8_t alt)
{
    if (!connection_ || configIndex_ >= configs_.size()) return false;
    // A match with the recorded number succeeds without a request to the card.
    if (alt == altSetting_) return true;
    bool exists = false;
    for (const auto& setting : configs_[configIndex_].interfaces)
        if (setting.descriptor.bInterfaceNumber == interfaceIndex_ && setting.descriptor.bAlternateSetting == alt)
            exists = true;
    if (!exists) return false;
    const bool accepted = connection_->device().setAltSetting(alt);
    // After a refusal the old number is selected again, so the endpoints keep matching the setting
    // still in force.
    selectSetting(configIndex_, accepted ? alt : altSetting_);
    return accepted;
}

uint8_t CCyUSBDevice::endPointCount() const
{
    return connection_ ? static_cast<uint8_t>(endpointList.size()) : 0;
}

void CCyUSBDevice::getDeviceDescriptor(_USB_DEVICE_DESCRIPTOR* descriptor) const
{
    if (descriptor) *descriptor = deviceDescriptor_;
}

// Before any configuration was read there is nothing to copy: the records
// come back zeroed.
void CCyUSBDevice::getConfigDescriptor(_USB_CONFIGURATION_DESCRIPTOR* descriptor) const
{
    if (!descriptor) return;
    *descriptor = configIndex_ < configs_.size() ? configs_[configIndex_].descriptor : _USB_CONFIGURATION_DESCRIPTOR{};
}

void CCyUSBDevice::getIntfcDescriptor(_USB_INTERFACE_DESCRIPTOR* descriptor) const
{
    if (!descriptor) return;
    const CCyUSBInterface* setting = currentSetting();
    *descriptor = setting ? setting->descriptor : _USB_INTERFACE_DESCRIPTOR{};
}

CCyUSBConfig CCyUSBDevice::getUSBConfig(int index) const
{
    if (configs_.empty()) return CCyUSBConfig{};
    // An index out of range gives the first configuration, not an empty one: with two of them,
    // both -1 and 2 return entry 0.
    if (index < 0 || static_cast<size_t>(index) >= configs_.size()) index = 0;
    return configs_[static_cast<size_t>(index)];
}
