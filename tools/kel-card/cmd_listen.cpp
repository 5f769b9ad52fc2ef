// listen: runs the card's interrupt listener and prints one line per
// interrupt, with a time stamp, until Ctrl-C (or --count interrupts).
#include "commands.h"
#include "exit_codes.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace kelcard {
namespace {

// Prints interrupts as they come, with two threads sharing one Listener: onInterrupt counts,
// prints and records, while runListen waits for enough of them or for Ctrl-C. The Listener lives
// on runListen's stack, so the handler is registered before the listener starts and removed only
// after it has been stopped. Ctrl-C sets a flag that does not signal the condition variable, which
// is why the wait wakes every 50 ms to look at it.
constexpr std::chrono::milliseconds kCtrlCPoll{50};

// The mutex guards count and events, which both threads use. out is set before the interrupt
// listener starts and is only read after that, so its pointer needs no lock.
struct Listener {
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t count = 0;
    const Output* out = nullptr;
    nlohmann::json events = nlohmann::json::array();
};

std::string timeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps the part within the second: 1234567 ms gives 567. It comes from the same
    // clock reading as the seconds, so the two halves of the stamp belong together.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r fills the caller's own struct, whereas gmtime returns shared storage that another
    // thread could overwrite.
    gmtime_r(&seconds, &utc);
    char text[96];  // room for any int the compiler imagines in each field
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

// Runs on the listener's thread.
uint32_t onInterrupt(void* param)
{
    auto* l = static_cast<Listener*>(param);
    // The time is taken before the lock, so waiting for the mutex does not make the stamp late.
    const std::string when = timeStamp();
    std::lock_guard<std::mutex> lock(l->mutex);
    ++l->count;
    l->out->data(when + " interrupt " + std::to_string(l->count));
    // A pipe or file is usually written in large blocks; the flush makes each line visible when
    // its interrupt happens.
    std::fflush(stdout);
    l->events.push_back({{"time", when}, {"number", l->count}});
    l->arrived.notify_all();
    return 0;
}

void runListen(Tool& tool, uint64_t count)
{
    ctrlCEndsCommand();
    CardSession& session = tool.card();
    CardDevice& card = session.device();
    Listener listener;
    listener.out = &tool.out;
    card.InterruptRegisterHandler(&onInterrupt, &listener);
    session.check(card.InterruptStart(), "starting the interrupt listener");
    tool.out.verbose("listening; Ctrl-C ends");
    {
        // The inner scope releases the lock before InterruptStop. Held any longer, it would block
        // a callback that wants the mutex, and a stop that waits for that callback would never
        // return.
        std::unique_lock<std::mutex> lock(listener.mutex);
        // The condition is tested before the first wait, so interrupts that came right after
        // InterruptStart count. A count of 0 means no limit. With --count 3, an interrupt arriving
        // between the third and the stop is still printed and recorded, so the list can hold more
        // than three.
        while (!interrupted.load() && (count == 0 || listener.count < count))
            listener.arrived.wait_for(lock, kCtrlCPoll);
    }
    // The result is kept and checked only further down, so that a failed stop does not skip
    // removing the handler or storing the events.
    const int32_t stopped = card.InterruptStop();
    card.InterruptRegisterHandler(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(listener.mutex);
    tool.out.doc["interrupts"] = listener.events;
    session.check(stopped, "stopping the interrupt listener");
    // Ctrl-C is how listen ends: the run is done, not failed.
    interrupted.store(false);
}

void addListen(CLI::App& app, Tool&)
{
    auto count = std::make_shared<uint64_t>(0);
    auto* listen = app.add_subcommand("listen", "Print one line per interrupt from the card, with a time stamp, "
                                                "until Ctrl-C");
    listen->add_option("--count", *count, "End after N interrupts")->type_name("N");
    onChosen(*listen, [count](Tool& tool) { runListen(tool, *count); });
}

const CommandGroup group{110, &addListen};

}  // namespace
}  // namespace kelcard
