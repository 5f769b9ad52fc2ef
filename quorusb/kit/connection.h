// One open card as the kit holds it: the backend's connection, the endpoint
// objects handed out to device objects, and the capture of every transfer.
// Device objects that are copies of each other share one Connection, so that
// closing one never releases what the other still uses: the card is closed
// when the last holder lets go.
#ifndef QUORUSB_KIT_CONNECTION_H
#define QUORUSB_KIT_CONNECTION_H

#include "kit/backend.h"
#include "kit/operation_gate.h"
#include "platform/timer_resolution.h"
#include "quorusb/kit_device.h"

#include <array>
#include <atomic>
#include <cstdint>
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
    // A command and its reply in flight together (DeviceConnection::exchange)
    // without the queues' bookkeeping; never captured, so only while
    // capturing() is false. Both legs end Cancelled, untouched, while the
    // connection is being closed.
    void exchange(ExchangeLeg& command, ExchangeLeg* reply, void (*commandTaken)(void*), void* context);
    static bool capturing();

    // Endpoint objects live as long as the connection, whichever device object
    // asked for them.
    ControlEndpoint* controlEndpoint(uint16_t maxPacket0);
    std::vector<UsbEndpoint*> endpointsFor(uint8_t configIndex, const CCyUSBInterface& setting);

    // Ends every transfer pending on the card's endpoints, of every holder.
    void abortAll();

    // Exchanges of several transfers that must stay one unit against the
    // other holders of this connection (a register command and its reply)
    // hold this lock; so do the setup fields and transfer of the shared
    // control endpoint.
    std::mutex& exchangeLock() { return exchangeMutex_; }
    std::mutex& controlLock() { return controlMutex_; }

    // An IN endpoint whose last transfer did not arrive whole may still hold
    // data that belonged to it, or get it late: data that must not be taken
    // for a later answer. A device object that closes keeps the marks and
    // hands them to its next connection to the same card, whose endpoints
    // still hold that data. Callers hold exchangeLock().
    void markUnsettled(uint8_t endpoint) { unsettled_ |= endpointBit(endpoint); }
    void markSettled(uint8_t endpoint)
    {
        unsettled_ &= ~endpointBit(endpoint);
        owed_[endpointIndex(endpoint)] = 0;
    }
    bool unsettled(uint8_t endpoint) const { return (unsettled_ & endpointBit(endpoint)) != 0; }
    uint32_t unsettledMarks() const { return unsettled_; }
    void addUnsettledMarks(uint32_t marks) { unsettled_ |= marks; }

    // A bulk or interrupt endpoint that answered STALL stays halted on the
    // card until the host clears it (libusb_clear_halt, WinUsb_ResetPipe):
    // every later transfer on it fails until then. An endpoint whose
    // transfer ended Stalled is marked; before its next use through this
    // connection (a transfer, an exchange, a queue) what may still be in
    // flight on it is aborted and its halt cleared. A mark whose clearing
    // failed stays for the next use. Callable from any thread.
    void noteStatus(uint8_t endpoint, TransferStatus status)
    {
        if (status == TransferStatus::Stalled && (endpoint & 0x7Fu) != 0) halted_.fetch_or(endpointBit(endpoint));
    }
    void clearHaltIfMarked(uint8_t endpoint);
    uint32_t haltMarks() const { return halted_.load(); }
    void addHaltMarks(uint32_t marks) { halted_.fetch_or(marks); }

    // Bytes the card still owes on an unsettled IN endpoint: answers to
    // commands that reached it (a command counts as taken by the bytes that
    // moved, whatever its transfer's status) and were never read. However
    // late they come, they are not a later command's answer. Callers hold
    // exchangeLock().
    void oweBytes(uint8_t endpoint, uint32_t bytes)
    {
        if (bytes == 0) return;
        markUnsettled(endpoint);
        uint32_t& owed = owed_[endpointIndex(endpoint)];
        owed = bytes > UINT32_MAX - owed ? UINT32_MAX : owed + bytes;
    }
    void forgiveBytes(uint8_t endpoint) { owed_[endpointIndex(endpoint)] = 0; }
    uint32_t owedBytes(uint8_t endpoint) const { return owed_[endpointIndex(endpoint)]; }
    // All of it at once, for a device object that closes and opens the same
    // card again.
    std::array<uint32_t, 32> owedByEndpoint() const { return owed_; }
    void addOwed(const std::array<uint32_t, 32>& owed)
    {
        for (unsigned i = 0; i < owed_.size(); ++i)
            owed_[i] = owed[i] > UINT32_MAX - owed_[i] ? UINT32_MAX : owed_[i] + owed[i];
    }

private:
    // Fine sleeps for as long as the card is open (Windows).
    platform::FineTimerHold fineTimer_;
    // A queue of transfers counts as one transfer in flight.
    friend class EndpointQueue;

    // Transfers still running on other threads when the last holder lets go
    // (a listener its owner did not stop) are ended before anything is freed.
    bool beginTransfer() { return flights_.enter(); }
    void endTransfer() { flights_.leave(); }
    void endPendingTransfers();
    // Ends the transfer it was made for, whatever way the transfer leaves.
    struct FlightGuard {
        Connection* connection;
        ~FlightGuard() { connection->endTransfer(); }
    };

    static unsigned endpointIndex(uint8_t endpoint) { return (endpoint & 0x0Fu) | ((endpoint & 0x80u) >> 3); }
    static uint32_t endpointBit(uint8_t endpoint) { return 1u << endpointIndex(endpoint); }

    std::unique_ptr<DeviceConnection> device_;
    std::mutex exchangeMutex_;
    std::mutex controlMutex_;
    uint32_t unsettled_ = 0;
    std::atomic<uint32_t> halted_{0};
    std::array<uint32_t, 32> owed_{};
    // Once the last holder lets go, the gate stays closed: the connection
    // is on its way out.
    OperationGate flights_;
    std::mutex endpointsMutex_;
    std::unique_ptr<ControlEndpoint> control_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<std::unique_ptr<UsbEndpoint>>> endpoints_;
};

}  // namespace quor::kit

#endif
