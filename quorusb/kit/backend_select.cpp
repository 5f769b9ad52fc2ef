// Chooses the backend at run time. The simulated card lives in its own
// library (libQuorCardSim.so, beside this one) so that the card library
// carries no simulation code; it is loaded only when asked for.
#include "kit/backend.h"
#if defined(_WIN32)
#include "kit/winusb/winusb_backend.h"
#else
#include "kit/libusb/libusb_backend.h"
#endif
#include "platform/clock.h"
#include "platform/shared_library.h"
#include "settings_warning.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace quor::kit {

const char* transferStatusName(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Completed: return "completed";
    case TransferStatus::TimedOut: return "timed out";
    case TransferStatus::Stalled: return "stalled";
    case TransferStatus::Cancelled: return "cancelled";
    case TransferStatus::NoDevice: return "no device";
    case TransferStatus::Overflow: return "overflow";
    case TransferStatus::Failed: return "failed";
    }
    return "failed";
}

namespace {

// A backend that finds nothing: what a process gets when the simulated card
// was asked for but its library cannot be loaded.
class AbsentBackend final : public Backend {
public:
    const char* name() const override { return "none"; }
    unsigned deviceCount(const GUID&) override { return 0; }
    std::unique_ptr<DeviceConnection> open(const GUID&, unsigned, OpenError& error) override
    {
        error = OpenError::NotFound;
        return nullptr;
    }
};

// The name the simulated card's library exports its backend under.
constexpr const char* kSimFactorySymbol = "quorusb_cardsim_backend";

Backend* loadSimulatedCard()
{
    using Factory = Backend* (*)(platform::ClockSource);
    const std::string simLibrary = platform::sharedLibraryFileName("QuorCardSim");
    std::string whyNot;
    void* lib = platform::loadLibraryBeside(reinterpret_cast<const void*>(&loadSimulatedCard), simLibrary, whyNot);
    if (!lib) {
        warnAboutSetting(Setting::SimLibrary,
                         "QUORUSB_BACKEND=sim: the simulated card's library %s cannot be loaded (%s); it is "
                         "installed beside %s. No card will be found.",
                         simLibrary.c_str(), whyNot.c_str(), platform::sharedLibraryFileName("QuorUsb").c_str());
        return nullptr;
    }
    auto factory = reinterpret_cast<Factory>(platform::librarySymbol(lib, kSimFactorySymbol));
    if (!factory) {
        warnAboutSetting(Setting::SimLibrary,
                         "QUORUSB_BACKEND=sim: %s has no %s; it does not belong to this version of the card "
                         "library. No card will be found.",
                         simLibrary.c_str(), kSimFactorySymbol);
        return nullptr;
    }
    // The card keeps time by this library's clock (the one a test installs).
    return factory(&platform::clock);
}

Backend& environmentBackend()
{
    // Lives for the whole process (never unloaded, never destroyed).
    static Backend* chosen = [] () -> Backend* {
        const char* which = std::getenv("QUORUSB_BACKEND");
        if (which && std::strcmp(which, "sim") == 0) {
            if (Backend* sim = loadSimulatedCard()) return sim;
            return new AbsentBackend();
        }
#if defined(_WIN32)
        if (which && *which && std::strcmp(which, "winusb") != 0)
            warnAboutSetting(Setting::Backend,
                             "QUORUSB_BACKEND=%s is not known; it accepts 'winusb' (real cards, the default) or "
                             "'sim' (the simulated card), in lower case. Using winusb.",
                             which);
        return makeWinUsbBackend().release();
#else
        if (which && *which && std::strcmp(which, "libusb") != 0)
            warnAboutSetting(Setting::Backend,
                             "QUORUSB_BACKEND=%s is not known; it accepts 'libusb' (real cards, the default) or "
                             "'sim' (the simulated card), in lower case. Using libusb.",
                             which);
        return makeLibusbBackend().release();
#endif
    }();
    return *chosen;
}

std::atomic<Backend*> installed{nullptr};

}  // namespace

Backend& activeBackend()
{
    Backend* b = installed.load(std::memory_order_acquire);
    return b ? *b : environmentBackend();
}

void setActiveBackend(Backend* backend)
{
    installed.store(backend, std::memory_order_release);
}

}  // namespace quor::kit
