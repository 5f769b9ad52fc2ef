// The "sim" backend: enumerates and opens the simulated cards and carries
// the kit's transfers to them.
#include "cardsim/sim_backend.h"

#include "card_impl.h"
#include "kit/inline_ring.h"
#include "kit/usb_ids.h"
#include "sim_clock.h"
#include "usb_descriptors.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace cardsim {

using quor::kit::DeviceConnection;
using quor::kit::DeviceInfo;
using quor::kit::OpenError;

namespace {

// All cards on one bus; card n at address 2 + n, device path "sim:n".
constexpr uint8_t kSimBusNumber = 1;
constexpr uint8_t kSimFirstDeviceAddress = 2;
constexpr uint32_t kSimDriverVersion = 0x00010000;
constexpr const char* kSimDevicePathPrefix = "sim:";

uint8_t deviceAddress(const SimCard::Impl& card)
{
    return static_cast<uint8_t>(kSimFirstDeviceAddress + card.index_);
}
std::string devicePath(const SimCard::Impl& card) { return kSimDevicePathPrefix + std::to_string(card.index_); }

std::u16string utf16(const std::string& ascii)
{
    std::u16string out;
    out.reserve(ascii.size());
    for (char c : ascii) {
        if (c == '\0') break;
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

class SimConnection final : public DeviceConnection {
public:
    SimConnection(SimCard::Impl& card, DeviceInfo info, ConnectionState state)
        : card_(card), info_(std::move(info)), state_(std::move(state))
    {
    }

    ~SimConnection() override
    {
        std::lock_guard<std::mutex> lk(card_.mu_);
        --card_.openConnections_;
        if (!card_.gone(state_) && card_.claims_ > 0) --card_.claims_;
    }

    const DeviceInfo& info() const override { return info_; }

    quor::kit::TransferStatus control(const quor::kit::SetupPacket& setup, uint8_t* data, uint32_t timeoutMs,
                                      uint32_t& transferred) override
    {
        const quor::kit::TransferStatus s = card_.control(state_, setup, data, timeoutMs, transferred);
        paceLikeTheBus();
        return s;
    }

    quor::kit::TransferStatus transfer(uint8_t endpoint, uint8_t, uint8_t* data, uint32_t length,
                                       uint32_t timeoutMs, uint32_t& transferred) override
    {
        const quor::kit::TransferStatus s = card_.transfer(state_, endpoint, data, length, timeoutMs, transferred);
        // Bulk OUT transfers are queued by a real host controller; what the
        // host waits for is the answer.
        if (endpoint & 0x80) paceLikeTheBus();
        return s;
    }

    // The card serves each queued transfer when the host waits for its
    // result, in the order submitted: the same order on each endpoint as
    // one transfer at a time, and what the host never waits for (the rest of
    // a run it gave up) never reaches the card. What queuing changes is the
    // cost on the bus. Aborted once, a queue takes nothing more: what came
    // behind an aborted transfer would reach the card after a gap.
    template <class Interface, class Data>
    class Queue final : public Interface {
    public:
        Queue(SimConnection& owner, uint8_t endpoint, uint32_t timeoutMs)
            : owner_(owner), endpoint_(endpoint), timeoutMs_(timeoutMs), generation_(owner.abortGeneration(endpoint))
        {
        }
        ~Queue() override { owner_.leaveBatch(asked_.size()); }

        void submit(Data data, uint32_t length) override
        {
            owner_.enterBatch();
            // OUT transfers only read their buffer.
            asked_.push_back({const_cast<uint8_t*>(data), length, cancelled_});
        }

        size_t queued() const override { return asked_.size(); }

        quor::kit::TransferStatus waitOldest(uint32_t& transferred) override
        {
            transferred = 0;
            if (asked_.empty()) return quor::kit::TransferStatus::Failed;
            const Asked a = asked_.front();
            asked_.pop_front();
            quor::kit::TransferStatus s = quor::kit::TransferStatus::Cancelled;
            if (!a.cancelled && !cancelled_) {
                s = owner_.card_.transfer(owner_.state_, endpoint_, a.data, a.length, timeoutMs_, transferred,
                                          owner_.batchCost(), &generation_);
                if (endpoint_ & 0x80) paceLikeTheBus();
            }
            owner_.leaveBatch(1);
            return s;
        }

        void cancel() override { cancelled_ = true; }

    private:
        struct Asked {
            uint8_t* data;
            uint32_t length;
            bool cancelled;
        };
        SimConnection& owner_;
        uint8_t endpoint_;
        uint32_t timeoutMs_;
        uint64_t generation_;
        bool cancelled_ = false;
        quor::kit::InlineRing<Asked, 16> asked_;
    };

    std::unique_ptr<quor::kit::OutTransferQueue> queueOut(uint8_t endpoint, uint32_t timeoutMs) override
    {
        return std::make_unique<Queue<quor::kit::OutTransferQueue, const uint8_t*>>(*this, endpoint, timeoutMs);
    }

    std::unique_ptr<quor::kit::InTransferQueue> queueIn(uint8_t endpoint, uint32_t timeoutMs) override
    {
        return std::make_unique<Queue<quor::kit::InTransferQueue, uint8_t*>>(*this, endpoint, timeoutMs);
    }

    // What a queue of one transfer on each endpoint does, without making
    // the queues: the same generations, batch, order and pacing, the card's
    // lock taken once for both.
    void exchange(quor::kit::ExchangeLeg& command, quor::kit::ExchangeLeg* reply, void (*commandTaken)(void*),
                  void* context) override
    {
        const size_t legs = reply ? 2 : 1;
        enterBatch(legs);
        // The reply is served behind its command, inside the batch the
        // command opened or joined: it never pays the round trip itself.
        card_.exchange(state_, command, reply, batchCost(), commandTaken, context);
        if (reply && command.status == quor::kit::TransferStatus::Completed && command.transferred == command.length)
            paceLikeTheBus();
        leaveBatch(legs);
    }

    void abort(uint8_t endpoint) override { card_.abort(state_, endpoint); }

    bool resetPipe(uint8_t endpoint) override { return card_.clearHalt(state_, endpoint); }
    // SET_INTERFACE and a port reset take every endpoint of the interface
    // back to its initial state, halts cleared (USB 2.0, 9.1.1.5 and 9.4.10).
    bool setAltSetting(uint8_t alt) override { return alt == 0 && card_.clearHalts(state_); }
    int currentAltSetting() override { return alive() ? 0 : -1; }
    bool reset() override { return card_.clearHalts(state_); }
    bool reconnect() override { return alive(); }

private:
    // Queued transfers of this connection in flight together, of any of its
    // queues, are one batch on the bus (cardsim/README.md, "Time"): the
    // first transfer the card serves pays the round trip, every later one
    // follows it at the bandwidth (a reply within the microframe of its
    // command). The batch ends when the host has taken every result of it.
    void enterBatch(size_t count = 1) { inBatch_.fetch_add(static_cast<unsigned>(count)); }
    BusCost batchCost() { return roundTripPaid_.exchange(true) ? BusCost::Queued : BusCost::RoundTrip; }
    void leaveBatch(size_t count)
    {
        if (count != 0 && inBatch_.fetch_sub(static_cast<unsigned>(count)) == count) roundTripPaid_.store(false);
    }

    uint64_t abortGeneration(uint8_t endpoint) const
    {
        std::lock_guard<std::mutex> lk(card_.mu_);
        return state_.abortGeneration[endpointSlot(endpoint)];
    }
    // A real card answers after about one USB microframe; the simulated one
    // answers at once. On the real clock that made a poll loop (the BIOS
    // waiting for a request) spin a core, and the scheduler then preempted it
    // mid-transfer, so register reads took tens of milliseconds. Waiting as
    // long as the bus would, outside the card's lock, costs what a real card
    // costs. The virtual clock is charged by the card itself.
    static void paceLikeTheBus()
    {
        quor::platform::Clock& clk = clock();
        if (!clk.isVirtual()) clk.sleepUs(kMicroframeUs);
    }
    static constexpr uint32_t kMicroframeUs = 125;

    bool alive() const
    {
        std::lock_guard<std::mutex> lk(card_.mu_);
        return !card_.gone(state_);
    }

    SimCard::Impl& card_;
    DeviceInfo info_;
    ConnectionState state_;
    std::atomic<unsigned> inBatch_{0};
    std::atomic<bool> roundTripPaid_{false};
};

class SimBackend final : public quor::kit::Backend {
public:
    const char* name() const override { return "sim"; }

    unsigned deviceCount(const GUID& interfaceGuid) override
    {
        return static_cast<unsigned>(attachedCards(interfaceGuid).size());
    }

    std::unique_ptr<DeviceConnection> open(const GUID& interfaceGuid, unsigned index, OpenError& error) override
    {
        const std::vector<SimCard::Impl*> cards = attachedCards(interfaceGuid);
        if (index >= cards.size()) {
            error = OpenError::NotFound;
            return nullptr;
        }
        SimCard::Impl& card = *cards[index];
        std::lock_guard<std::mutex> lk(card.mu_);
        if (!attached(card, interfaceGuid)) {
            error = OpenError::Gone;
            return nullptr;
        }
        if (card.claims_ > 0) {
            error = OpenError::Busy;
            return nullptr;
        }
        const SimSettings& s = card.settings_;
        if (s.heldElsewhere) {
            error = OpenError::Busy;
            return nullptr;
        }
        DeviceInfo info;
        info.deviceDescriptor =
            usb::deviceDescriptor(quor::kit::kDefaultPrimaryId.vendor, quor::kit::kDefaultPrimaryId.product);
        info.configDescriptors.push_back(usb::configDescriptor(card.layout_));
        info.manufacturer = utf16(s.manufacturer);
        info.product = utf16(s.product);
        info.serialNumber = utf16(s.serialNumber);
        info.activeConfigIndex = 0;
        info.interfaceNumber = 0;
        info.busNumber = kSimBusNumber;
        info.deviceAddress = deviceAddress(card);
        info.driverVersion = kSimDriverVersion;
        info.devicePath = devicePath(card);
        info.deviceName = s.product;
        info.friendlyName = s.product + " (simulated)";

        ConnectionState state;
        state.plugEpoch = card.plugEpoch_;
        state.layout = card.layout_;
        ++card.openConnections_;
        ++card.claims_;
        error = OpenError::None;
        return std::make_unique<SimConnection>(card, std::move(info), std::move(state));
    }

    std::vector<quor::kit::DeviceSummary> list(const GUID& interfaceGuid) override
    {
        std::vector<quor::kit::DeviceSummary> out;
        for (SimCard::Impl* card : attachedCards(interfaceGuid)) {
            std::lock_guard<std::mutex> lk(card->mu_);
            quor::kit::DeviceSummary s;
            s.busNumber = kSimBusNumber;
            s.deviceAddress = deviceAddress(*card);
            s.vendorId = quor::kit::kDefaultPrimaryId.vendor;
            s.productId = quor::kit::kDefaultPrimaryId.product;
            s.manufacturer = utf16(card->settings_.manufacturer);
            s.product = utf16(card->settings_.product);
            s.serialNumber = utf16(card->settings_.serialNumber);
            s.devicePath = devicePath(*card);
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    static bool attached(const SimCard::Impl& card, const GUID& guid)
    {
        return card.settings_.present && card.plugged_ && guid == quor::kit::kPrimaryInterfaceGuid;
    }

    // The cards on the bus now, in enumeration order (by their number).
    static std::vector<SimCard::Impl*> attachedCards(const GUID& guid)
    {
        unsigned count = 1;
        {
            const SimCard::Impl& first = *SimCard::instance().impl_;
            std::lock_guard<std::mutex> lk(first.mu_);
            count = std::min(std::max(first.settings_.cards, 1u), kMaxSimCards);
        }
        std::vector<SimCard::Impl*> out;
        for (unsigned i = 0; i < count; ++i) {
            SimCard::Impl& card = *SimCard::card(i).impl_;
            std::lock_guard<std::mutex> lk(card.mu_);
            if (attached(card, guid)) out.push_back(&card);
        }
        return out;
    }
};

}  // namespace cardsim

extern "C" CARDSIM_API quor::kit::Backend* quorusb_cardsim_backend(quor::platform::ClockSource clock)
{
    cardsim::useClockSource(clock);
    try {
        static cardsim::SimBackend* backend = new cardsim::SimBackend();
        return backend;
    } catch (...) {
        return nullptr;
    }
}
