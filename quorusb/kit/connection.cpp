/*
 * Passes control, bulk and paired transfers to the backend connection and owns the endpoint
 * objects that make them. A transfer first enters the flight gate, and a FlightGuard leaves it on
 * return, which lets the destructor wait before freeing anything. Stalls seen on one transfer are
 * remembered as halt marks and cleared before the endpoint's next use. When capture is active,
 * single transfers are recorded before and after the backend call.
 */
#include "kit/connection.h"

#include "kit/usbmon_capture.h"

namespace quor::kit {

Connection::Connection(std::unique_ptr<DeviceConnection> device) : device_(std::move(device)) {}

Connection::~Connection()
{
    // Must come first: transfers on other threads still use device_ and the endpoint objects
    // released below.
    endPendingTransfers();
    // Endpoint objects go before the backend connection they point into.
    endpoints_.clear();
    control_.reset();
    device_.reset();
}

// The gate's closer cannot see the last transfer leave before that transfer
// has let go of the gate, so nothing is freed under a transfer that is still
// on its way out.
void Connection::endPendingTransfers()
{
    flights_.drain([this] { abortAll(); });
}

void Connection::abortAll()
{
    // Endpoint zero is not in endpoints_, so both of its directions are aborted by address here.
    device_->abort(0x00);
    device_->abort(0x80);
    // Another thread may be adding to the map through endpointsFor() while this loop walks it.
    std::lock_guard<std::mutex> lock(endpointsMutex_);
    for (auto& setting : endpoints_)
        for (auto& ep : setting.second) device_->abort(ep->address);
}

void Connection::clearHaltIfMarked(uint8_t endpoint)
{
    // Each direction has its own bit: 0x81 maps to index 1 | 16 = 17, while 0x01 maps to bit 1.
    const uint32_t bit = endpointBit(endpoint);
    if ((halted_.load() & bit) == 0) return;
    // libusb_clear_halt's documentation: cancel the transfers pending on
    // the endpoint before clearing its halt.
    device_->abort(endpoint);
    // The atomic update removes this endpoint's bit alone, so a stall noted meanwhile for another
    // endpoint is kept.
    if (device_->resetPipe(endpoint)) halted_.fetch_and(~bit);
}

TransferStatus Connection::control(const SetupPacket& setup, uint8_t* data, uint32_t timeoutMs, uint32_t& transferred)
{
    transferred = 0;
    if (!beginTransfer()) return TransferStatus::Cancelled;
    FlightGuard guard{this};
    UsbmonCapture* capture = UsbmonCapture::active();
    if (!capture) return device_->control(setup, data, timeoutMs, transferred);

    CapturedTransfer record;
    record.busNumber = info().busNumber;
    record.deviceAddress = info().deviceAddress;
    // Keeps just the direction bit: request type 0xC0 is recorded as endpoint 0x80, and 0x40 as
    // 0x00.
    record.endpoint = setup.bmRequestType & 0x80;
    record.attributes = USB_ATTR_CONTROL;
    record.setup = &setup;
    record.requested = setup.wLength;
    const uint64_t id = capture->submit(record, data);
    const TransferStatus status = device_->control(setup, data, timeoutMs, transferred);
    capture->complete(id, record, status, data, transferred);
    return status;
}

TransferStatus Connection::transfer(uint8_t endpoint, uint8_t attributes, uint8_t* data, uint32_t length,
                                    uint32_t timeoutMs, uint32_t& transferred)
{
    transferred = 0;
    if (!beginTransfer()) return TransferStatus::Cancelled;
    FlightGuard guard{this};
    // Runs after the gate is entered, so the connection cannot be freed during the abort and
    // reset.
    clearHaltIfMarked(endpoint);
    UsbmonCapture* capture = UsbmonCapture::active();
    if (!capture) {
        const TransferStatus status = device_->transfer(endpoint, attributes, data, length, timeoutMs, transferred);
        noteStatus(endpoint, status);
        return status;
    }

    CapturedTransfer record;
    record.busNumber = info().busNumber;
    record.deviceAddress = info().deviceAddress;
    record.endpoint = endpoint;
    record.attributes = attributes;
    record.requested = length;
    const uint64_t id = capture->submit(record, data);
    const TransferStatus status = device_->transfer(endpoint, attributes, data, length, timeoutMs, transferred);
    noteStatus(endpoint, status);
    capture->complete(id, record, status, data, transferred);
    return status;
}

void Connection::exchange(ExchangeLeg& command, ExchangeLeg* reply, void (*commandTaken)(void*), void* context)
{
    if (!beginTransfer()) {
        command.status = TransferStatus::Cancelled;
        command.transferred = 0;
        // The callback runs even though nothing was sent, so a caller that relies on it is still
        // notified.
        commandTaken(context);
        if (reply) {
            reply->status = TransferStatus::Cancelled;
            reply->transferred = 0;
        }
        return;
    }
    FlightGuard guard{this};
    clearHaltIfMarked(command.endpoint);
    if (reply) clearHaltIfMarked(reply->endpoint);
    device_->exchange(command, reply, commandTaken, context);
    noteStatus(command.endpoint, command.status);
    if (reply) noteStatus(reply->endpoint, reply->status);
}

bool Connection::capturing() { return UsbmonCapture::active() != nullptr; }

ControlEndpoint* Connection::controlEndpoint(uint16_t maxPacket0)
{
    std::lock_guard<std::mutex> lock(endpointsMutex_);
    // The first caller's maxPacket0 is the one used; later calls get the same object whatever they
    // pass.
    if (!control_) control_ = std::make_unique<ControlEndpoint>(this, maxPacket0);
    return control_.get();
}

std::vector<UsbEndpoint*> Connection::endpointsFor(uint8_t configIndex, const CCyUSBInterface& setting)
{
    std::lock_guard<std::mutex> lock(endpointsMutex_);
    // Creates an empty entry on first use; later calls with the same key reuse the objects, so
    // pointers already handed out stay valid.
    auto& owned = endpoints_[{configIndex, setting.descriptor.bAlternateSetting}];
    if (owned.empty()) {
        for (const auto& descriptor : setting.endpoints) owned.push_back(std::make_unique<UsbEndpoint>(this, descriptor));
    }
    std::vector<UsbEndpoint*> list;
    list.reserve(owned.size());
    for (auto& ep : owned) list.push_back(ep.get());
    return list;
}

}  // namespace quor::kit
