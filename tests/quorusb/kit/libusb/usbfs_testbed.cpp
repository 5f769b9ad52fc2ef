/*
 * Puts card models on a umockdev bus and lets tests steer and observe them. plug() writes the
 * device record, hooks the node's ioctls to the card's State and puts a FIFO in the node's place;
 * from then on libusb's requests arrive at onHandleIoctl and go on to State::handle. Tests read
 * the counters and set the flags kept in State under its mutex. The testbed owns the cards and
 * frees them only after umockdev's testbed is gone, because the ioctl handler holds a plain
 * pointer to each State.
 */
#include "usbfs_testbed.h"

#include "emulated_card.h"
#include "platform/clock.h"

#include <umockdev.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quor::usbfs {

namespace {

constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kDeviceOffsetVendor = 8;
constexpr size_t kDeviceOffsetProduct = 10;

// A pipe of one page is full with one byte in it: that byte is the token
// whose absence makes the node writable, i.e. tells libusb that URBs wait to
// be reaped.
constexpr int kFifoSize = 4096;

// Two lower-case digits a byte with nothing between them, so {0x12, 0x01} gives "1201"; `pair` has
// room for the two digits and the terminating NUL.
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// `state` is the raw pointer plug() gave to g_signal_connect. It stays valid because the State
// itself does not move: only the unique_ptr that owns it does.
gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state)
{
    return static_cast<EmulatedCard::State*>(state)->handle(client);
}

}  // namespace

EmulatedCard::EmulatedCard(std::unique_ptr<State> state) : state_(std::move(state)) {}
EmulatedCard::~EmulatedCard() = default;

const std::string& EmulatedCard::devicePath() const { return state_->devicePath; }
const kit::DeviceInfo& EmulatedCard::modelInfo() const { return state_->info; }

void EmulatedCard::setClaimedElsewhere(bool claimed)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->claimedElsewhere = claimed;
}

void EmulatedCard::setUnconfigured(bool unconfigured)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->unconfigured = unconfigured;
}

bool eventually(const std::function<bool()>& ready, uint32_t limitMs)
{
    const uint32_t start = platform::tickMs();
    // The condition is tried before the clock, so a limit of 0 still gives it one look. No lock is
    // held here, which lets `ready` call methods that take a State's mutex, such as inFlight().
    while (!ready()) {
        if (platform::tickMs() - start >= limitMs) return false;
        platform::sleepMs(1);
    }
    return true;
}

bool EmulatedCard::waitUntilPending(uint8_t endpoint, uint32_t limitMs)
{
    return eventually([&] { return state_->pendingIn(endpoint); }, limitMs);
}

unsigned EmulatedCard::mostInFlight(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->mostInFlight.find(endpoint);
    // An endpoint without an entry counts as 0; find() adds none, as operator[] would.
    return it == state_->mostInFlight.end() ? 0 : it->second;
}

unsigned EmulatedCard::refusedEndpointResets() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->refusedEndpointResets;
}

unsigned EmulatedCard::requestsSeen() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ioctls;
}

void EmulatedCard::setNodeAccessible(bool accessible)
{
    // Changes the FIFO that plug() made under the testbed's root. The mode is checked when a file
    // is opened, so files already open keep their access.
    if (chmod(state_->nodePath.c_str(), accessible ? 0666 : 0) != 0)
        throw std::runtime_error("cannot change the access of " + state_->nodePath);
}

unsigned EmulatedCard::kernelEndedUrbs() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->kernelEndedUrbs;
}

void EmulatedCard::setTakenOnReset(bool taken)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->takenOnReset = taken;
}

void EmulatedCard::setReenumeratesOnReset(bool reenumerates)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reenumeratesOnReset = reenumerates;
}

size_t EmulatedCard::inFlight() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Both sizes are read under one lock, so the sum belongs to a single moment.
    return state_->live.size() + state_->finished.size();
}

UsbfsTestbed::UsbfsTestbed() : testbed_(umockdev_testbed_new())
{
    // Asked only now: the answer is cached from the first call, which must
    // see the testbed.
    mocked_ = umockdev_in_mock_environment();
}

UsbfsTestbed::~UsbfsTestbed()
{
    // The model threads first (they may hold the model in a wait), then
    // umockdev's worker thread with the testbed, then the URBs' objects.
    for (auto& card : cards_) card->state_->stop();
    g_object_unref(testbed_);
    cards_.clear();
}

bool UsbfsTestbed::mocked() const { return mocked_; }

EmulatedCard& UsbfsTestbed::plug(std::unique_ptr<kit::DeviceConnection> model, uint8_t bus, uint8_t address)
{
    auto state = std::make_unique<EmulatedCard::State>();
    // Taken before the move on the next line, which leaves `model` null; everything below reads
    // the State's copy.
    state->info = model->info();
    state->model = std::move(model);
    const kit::DeviceInfo& info = state->info;
    // The exact length also covers the two le16 reads below, at offsets 8 and 10 of the 18 bytes.
    if (info.deviceDescriptor.size() != kDeviceDescriptorSize || info.configDescriptors.empty())
        throw std::invalid_argument("card model without device or configuration descriptor");

    char text[160];
    // Bus 1 and address 2 give /dev/bus/usb/001/002 here, and the sysfs path ending in usb1/1-2
    // below.
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", bus, address);
    state->devicePath = text;
    std::snprintf(text, sizeof text, "/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", bus, bus, address);
    const std::string devpath = text;
    state->sysfsPath = "/sys" + devpath;

    // The layout of the kernel's `descriptors` attribute: the device descriptor, then each
    // configuration in full.
    std::vector<uint8_t> descriptors = info.deviceDescriptor;
    for (const auto& config : info.configDescriptors) descriptors.insert(descriptors.end(), config.begin(), config.end());

    char vendor[8];
    char product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", le16(info.deviceDescriptor.data() + kDeviceOffsetVendor));
    std::snprintf(product, sizeof product, "%04x", le16(info.deviceDescriptor.data() + kDeviceOffsetProduct));

    std::string record;
    record += "P: " + devpath + "\n";
    // substr(5) drops "/dev/", since an N: line names the node relative to it: bus/usb/001/002.
    record += "N: " + state->devicePath.substr(5) + "\n";
    record += "E: DEVNAME=" + state->devicePath + "\n";
    record += "E: SUBSYSTEM=usb\n";
    record += "E: DEVTYPE=usb_device\n";
    std::snprintf(text, sizeof text, "E: BUSNUM=%03u\nE: DEVNUM=%03u\n", bus, address);
    record += text;
    // The escaped \n stays in the record as two characters, which umockdev turns into the newline
    // ending the attribute's value; the real newline after it ends the record's line.
    std::snprintf(text, sizeof text, "A: busnum=%u\\n\nA: devnum=%u\\n\nA: devpath=%u\\n\n", bus, address, address);
    record += text;
    record += std::string("A: idVendor=") + vendor + "\\n\n";
    record += std::string("A: idProduct=") + product + "\\n\n";
    record += "A: speed=480\\n\n";
    std::snprintf(text, sizeof text, "A: bConfigurationValue=%u\\n\nA: bNumConfigurations=%zu\\n\n",
                  state->activeConfigValue(), info.configDescriptors.size());
    record += text;
    record += "H: descriptors=" + hex(descriptors) + "\n";

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev rejected the device record: " + message);
    }

    state->handler = umockdev_ioctl_base_new();
    g_signal_connect(state->handler, "handle-ioctl", G_CALLBACK(onHandleIoctl), state.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, state->devicePath.c_str(), state->handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev refused the ioctl handler: " + message);
    }

    // The node umockdev made is a plain file, which poll() always reports
    // ready: libusb would spin on REAPURBNDELAY while a URB is pending. A
    // FIFO holding the token byte is not writable, one without it is.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string node = std::string(root) + state->devicePath;
    g_free(root);
    // mkfifo fails on a path that exists, so umockdev's plain file has to go first.
    unlink(node.c_str());
    state->nodePath = node;
    if (mkfifo(node.c_str(), 0666) != 0) throw std::runtime_error("cannot make the FIFO node " + node);
    // Opened for both directions, which on Linux does not wait for another end and keeps a reader
    // and a writer on the pipe while libusb opens and closes the node.
    state->fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (state->fifo < 0 || fcntl(state->fifo, F_SETPIPE_SZ, kFifoSize) < 0)
        throw std::runtime_error("cannot open the FIFO node " + node);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Done before the card is handed out: an empty FIFO is writable and would tell libusb that
        // URBs wait to be reaped.
        state->updateToken();
    }

    // The constructor is private, which make_unique could not reach. Holding the cards by pointer
    // keeps the returned reference valid when a later plug() grows the vector.
    cards_.push_back(std::unique_ptr<EmulatedCard>(new EmulatedCard(std::move(state))));
    return *cards_.back();
}

void UsbfsTestbed::unplug(EmulatedCard& card)
{
    // The State goes first, so the card is already dead when its entry leaves sysfs. The
    // EmulatedCard stays in cards_, and its counters can be read until the testbed ends.
    card.state_->unplug();
    umockdev_testbed_remove_device(testbed_, card.state_->sysfsPath.c_str());
}

}  // namespace quor::usbfs
