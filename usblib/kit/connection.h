// One open card as the kit holds it: the backend's connection, the endpoint
// objects handed out to device objects, and the capture of every transfer.
// Device objects that are copies of each other share one Connection, so that
// closing one never releases what the other still uses: the card is closed
// when the last holder lets go.
#ifndef QUORUSB_KIT_CONNECTION_H
#define QUORUSB_KIT_CONNECTION_H

#include "kit/backend.h"
#include "quorusb/kit_device.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quor::kit {

class Connection {
public:
    explicit Connection(std::unique_ptr<DeviceConnection> device);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const DeviceInfo& info() const { return device_->info(); }
    DeviceConnection& device() { return *device_; }

    // The transfers every endpoint object makes, captured when capture is on.
    TransferStatus control(const SetupPacket& setup, uint8_t* data, uint32_t timeoutMs, uint32_t& transferred);
    TransferStatus transfer(uint8_t endpoint, uint8_t attributes, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                            uint32_t& transferred);

    // Endpoint objects live as long as the connection, whichever device object
    // asked for them.
    ControlEndpoint* controlEndpoint(uint16_t maxPacket0);
    std::vector<UsbEndpoint*> endpointsFor(uint8_t configIndex, const CCyUSBInterface& setting);

private:
    // A stream of queued OUT transfers counts as one transfer in flight.
    friend class OutStream;

    // Transfers still running on other threads when the last holder lets go
    // (a listener its owner did not stop) are ended before anything is freed.
    bool beginTransfer();
    void endTransfer();
    void endPendingTransfers();
    // Ends the transfer it was made for, whatever way the transfer leaves.
    struct FlightGuard {
        Connection* connection;
        ~FlightGuard() { connection->endTransfer(); }
    };

    std::unique_ptr<DeviceConnection> device_;
    std::atomic<unsigned> inFlight_{0};
    std::atomic<bool> closing_{false};
    std::mutex flightMutex_;
    std::condition_variable flightEnded_;
    std::mutex endpointsMutex_;
    std::unique_ptr<ControlEndpoint> control_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<std::unique_ptr<UsbEndpoint>>> endpoints_;
};

}  // namespace quor::kit

#endif
