// One emulated card behind umockdev: what the kernel's usbfs keeps for the
// card's node, and the device controller that answers it.
//
// The work is split by job: emulated_card_device.cpp answers the node's
// ioctls that are about the device (claims, settings, halts, resets, the
// standard requests a device controller answers from its own record);
// emulated_card_urbs.cpp carries URBs (submit, reap, discard, the endpoint
// lanes that hand them to the model, unplug). usbfs_testbed.cpp puts cards on
// the bus.
#ifndef QUORUSB_TESTS_USBFS_EMULATED_CARD_H
#define QUORUSB_TESTS_USBFS_EMULATED_CARD_H

#include "usbfs_testbed.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quor::usbfs {

// The setup packet at the head of a control URB's buffer.
constexpr size_t kSetupSize = 8;
constexpr uint8_t kDirectionIn = 0x80;

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void succeed(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, 0, 0); }
inline void fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }

// One submitted URB. The umockdev objects are touched only on umockdev's
// worker thread (submit, reap); the model works on `payload` alone.
struct Urb {
    enum class Phase { Queued, Running, Finished };

    ~Urb()
    {
        if (bufferData) g_object_unref(bufferData);
        if (urbData) g_object_unref(urbData);
        if (client) g_object_unref(client);
    }

    bool in() const
    {
        return type == USBDEVFS_URB_TYPE_CONTROL ? (setup.bmRequestType & kDirectionIn) != 0
                                                 : (endpoint & kDirectionIn) != 0;
    }
    uint8_t lane() const { return type == USBDEVFS_URB_TYPE_CONTROL ? 0 : endpoint; }

    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urbData = nullptr;
    UMockdevIoctlData* bufferData = nullptr;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    kit::SetupPacket setup;
    std::vector<uint8_t> payload;  // the data stage: OUT data, or room for IN data

    // Guarded by State::mutex.
    Phase phase = Phase::Queued;
    bool discarded = false;  // ended without the model's answer: no data goes back
    // DISCARDURB came while the model had it: it ends when the model lets go,
    // with what moved by then.
    bool unlinking = false;
    int unlinkStatus = -ENOENT;  // what an unlinked URB ends with
    int status = 0;
    uint32_t actual = 0;
};

using UrbPtr = std::shared_ptr<Urb>;

struct EmulatedCard::State {
    std::unique_ptr<kit::DeviceConnection> model;
    kit::DeviceInfo info;
    std::string devicePath;
    std::string sysfsPath;
    std::string nodePath;  // the node's file in the test bed's root
    UMockdevIoctlBase* handler = nullptr;
    int fifo = -1;

    // One thread per endpoint (control: 0) so that a URB the model holds
    // back delays only its own endpoint.
    struct Lane {
        std::deque<UrbPtr> queue;
        UrbPtr current;  // the URB in the model
        std::condition_variable wake;
        std::thread thread;
    };

    std::mutex mutex;
    bool tokenIn = false;
    bool unplugged = false;
    bool claimedElsewhere = false;
    bool unconfigured = false;
    bool stopping = false;
    std::vector<UrbPtr> live;       // queued or running, in submission order
    std::deque<UrbPtr> finished;    // waiting to be reaped, in completion order
    std::map<uint8_t, std::unique_ptr<Lane>> lanes;
    std::map<uint8_t, unsigned> mostInFlight;  // per lane, since plugged
    std::set<uint8_t> toggleOutOfStep;         // IN endpoints whose next packet the host drops
    unsigned refusedEndpointResets = 0;        // CLEAR_HALTs with transfers queued (a kernel error each)
    // Interfaces held through the node, each by the file (client) that
    // claimed it; a reference is kept on the client.
    std::map<unsigned, UMockdevIoctlClient*> claims;
    unsigned ioctls = 0;             // requests on the node, from any open of it
    unsigned kernelEndedUrbs = 0;    // URBs a release, reset or new setting ended under their owner
    bool takenOnReset = false;       // another program claims the interface while the card resets
    bool reenumeratesOnReset = false;  // the card comes back from a reset as another device
    // Aborts the model's wait for URBs that ended without it.
    std::condition_variable abandoned;
    std::thread watchdog;

    ~State();

    // ---- the device (emulated_card_device.cpp), on umockdev's worker thread

    // Answers one ioctl on the card's node.
    gboolean handle(UMockdevIoctlClient* client);
    // CLEAR_HALT with URBs still queued on the endpoint.
    void noteClearHalt(uint8_t endpoint);
    // Standard requests that a USB device controller answers from its own
    // record; false for those that go to the model.
    bool answerStandard(Urb& urb, uint32_t& moved, kit::TransferStatus& status);
    uint8_t activeConfigValue() const;
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index) const;
    // Claims `interface` for `client`; 0 or the kernel's errno.
    int claimLocked(UMockdevIoctlClient* client, unsigned interface);  // under mutex
    bool hasInterface(unsigned interface) const;
    // The interface of the active configuration that has `endpoint`; -1 if none.
    int interfaceOf(uint8_t endpoint) const;
    std::vector<uint8_t> endpointsOf(unsigned interface) const;
    static bool isOneOf(const Urb& urb, const std::vector<uint8_t>& endpoints);

    // ---- URBs (emulated_card_urbs.cpp) --------------------------------

    // umockdev's worker thread.
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void dropVanishedClients();
    void noteInFlight(uint8_t lane);  // under mutex

    // The lanes.
    Lane& laneFor(uint8_t key);  // under mutex
    void runLane(Lane& lane);
    bool stillWanted(const Urb& urb);
    int unlinkedStatus(const Urb& urb);
    int execute(Urb& urb, uint32_t& moved);
    bool dropAsRepeat(uint8_t endpoint);
    void runWatchdog();
    std::vector<uint8_t> abandonedEndpoints();  // under mutex

    // Shared.
    bool isUnplugged();
    void finishLocked(const UrbPtr& urb, int status, uint32_t actual, bool discarded);
    // Ends the live URBs `which` selects with `status`, as the kernel does
    // when it takes their endpoint away; the endpoints whose URB is in the
    // model, to be aborted there once the lock is let go.
    std::vector<uint8_t> killLocked(const std::function<bool(const Urb&)>& which, int status = -ESHUTDOWN);  // under mutex
    void updateToken();  // under mutex
    void unplug();
    void stop();
    bool pendingIn(uint8_t endpoint);
};

}  // namespace quor::usbfs

#endif
