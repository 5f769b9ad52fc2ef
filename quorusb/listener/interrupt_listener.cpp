// The interrupt listener: an optional thread of a device object that waits on
// the card's interrupt endpoint and calls the registered handler for every
// interrupt that arrives.
#include "QuorUsb.h"

#include "last_error.h"
#include "platform/clock.h"
#include "platform/thread_priority.h"
#include "vendor_requests.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>


namespace {

// The listener's endpoint in endpointList.
constexpr size_t kListenerEndpointEntry = 3;
// Every interrupt message is this long.
constexpr uint32_t kInterruptMessageBytes = 4;
// How long InterruptStop waits for the thread before it cancels the pending
// transfer again: a cancel reaches only a transfer already pending, so a
// transfer the thread starts just after one is caught by the next.
constexpr std::chrono::milliseconds kStopRetry{10};
// The least time one failed pass of the listener takes. A card that is gone
// fails every transfer at once, and going straight on to the next would take
// a whole core until the listener is stopped; a failure that took this long
// by itself (a time-out) goes straight on. Short beside a stop's wait, so a
// stop still ends the listener within a few tens of milliseconds.
constexpr uint32_t kFailedPassMs = 10;

// What threadHandle points to: the thread and what InterruptStop needs to
// end it.
struct ListenerThread {
    std::thread thread;
    UsbEndpoint* endpoint = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id runsOn;         // guarded by mutex; set by the thread itself
    bool priorityReported = false;  // guarded by mutex
    bool priorityRaised = false;    // guarded by mutex
    bool ended = false;             // guarded by mutex
};

// The handler and its parameter are read by the listener thread while the
// caller may register a new pair: one lock keeps each pair whole.
std::mutex& handlerMutex()
{
    static std::mutex m;
    return m;
}

ListenerThread* record(void* handle)
{
    return static_cast<ListenerThread*>(handle);
}

// True on the listener's own thread (inside its handler).
bool onListenerThread(ListenerThread* listener)
{
    if (!listener) return false;
    std::lock_guard<std::mutex> lock(listener->mutex);
    return listener->runsOn == std::this_thread::get_id();
}

}  // namespace

int32_t CQuorUSBDevice::InterruptRegisterHandler(InterruptHandlerProc handler, void* param)
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    interruptHandler = handler;
    interruptParam = param;
    return QUOR_OK;
}

InterruptHandlerProc CQuorUSBDevice::InterruptHandler()
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    return interruptHandler;
}

void* CQuorUSBDevice::InterruptParam()
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    return interruptParam;
}

bool CQuorUSBDevice::IsInterruptThreadTerminating()
{
    return interruptThreadTerminating.load();
}

int32_t CQuorUSBDevice::InterruptStart()
{
    if (!isOpen()) return QUOR_ERR_NOT_OPEN;

    ListenerThread* previous = record(threadHandle);
    // A handler that stops and restarts the listener from inside keeps it.
    if (onListenerThread(previous)) {
        interruptThreadTerminating.store(false);
        return QUOR_OK;
    }
    if (previous && previous->thread.joinable()) {
        // One listener per object: a second would compete for the same
        // interrupts, and threadHandle holds one thread.
        if (!interruptThreadTerminating.load()) return QUOR_OK;
        // Asked to stop from its handler and not yet gone: finish that first.
        InterruptStop();
    }

    UsbEndpoint* endpoint = endpointList.size() > kListenerEndpointEntry ? endpointList[kListenerEndpointEntry] : nullptr;
    if (!endpoint || !endpoint->isIn()) return QUOR_ERR_ENDPOINT;

    // The ended thread's record is released when a new one replaces it.
    delete previous;
    threadHandle = nullptr;
    interruptThreadTerminating.store(false);

    ListenerThread* listener = new (std::nothrow) ListenerThread;
    if (!listener) return QUOR_ERR_THREAD;
    listener->endpoint = endpoint;
    // Set before the thread exists, so no other thread can see it change.
    endpoint->timeOut = UsbEndpoint::kNoTimeLimit;
    // Also before: a handler may stop its own listener, and reads it.
    threadHandle = listener;
    try {
        listener->thread = std::thread([this, listener] {
            // The listener is one run on this object for as long as it
            // listens, entered before InterruptStart returns: closing the
            // object (or opening it again, or destroying it) then ends the
            // wait and the thread before the endpoint goes.
            OperationScope scope(*this);
            const bool raised = quor::platform::raiseCurrentThreadPriority();
            {
                std::lock_guard<std::mutex> lock(listener->mutex);
                listener->runsOn = std::this_thread::get_id();
                listener->priorityRaised = raised;
                listener->priorityReported = true;
            }
            listener->changed.notify_all();
            if (scope.admitted()) interruptThreadProc(listener->endpoint, scope);
            std::lock_guard<std::mutex> lock(listener->mutex);
            listener->ended = true;
            listener->changed.notify_all();
        });
    } catch (const std::system_error&) {
        threadHandle = nullptr;
        delete listener;
        return QUOR_ERR_THREAD;
    }

    std::unique_lock<std::mutex> lock(listener->mutex);
    listener->changed.wait(lock, [listener] { return listener->priorityReported; });
    return listener->priorityRaised ? QUOR_OK : QUOR_ERR_THREAD;
}

void CQuorUSBDevice::interruptThreadProc(UsbEndpoint* endpoint, const OperationScope& scope)
{
    uint8_t message[kInterruptMessageBytes];
    // The flag is looked at before each transfer as well as after it, so a
    // stop that comes between two transfers ends the thread without a wait.
    while (!interruptThreadTerminating.load() && !scope.closing()) {
        uint32_t length = kInterruptMessageBytes;
        const uint32_t started = quor::platform::tickMs();
        if (!endpoint->transfer(message, length)) {
            const uint32_t taken = quor::platform::tickMs() - started;
            if (taken < kFailedPassMs && !interruptThreadTerminating.load() && !scope.closing())
                quor::platform::sleepMs(kFailedPassMs - taken);
            continue;
        }
        InterruptHandlerProc handler;
        void* param;
        {
            std::lock_guard<std::mutex> lock(handlerMutex());
            handler = interruptHandler;
            param = interruptParam;
        }
        if (!handler) continue;
        try {
            handler(param);
        } catch (...) {
            // A handler's exception must not end the process from this thread.
        }
    }
}

int32_t CQuorUSBDevice::InterruptStop()
{
    ListenerThread* listener = record(threadHandle);
    if (!listener) return QUOR_ERR_THREAD;
    interruptThreadTerminating.store(true);
    // From inside the handler: the thread ends when the handler returns.
    if (onListenerThread(listener)) return QUOR_OK;

    {
        std::unique_lock<std::mutex> lock(listener->mutex);
        while (!listener->changed.wait_for(lock, kStopRetry, [listener] { return listener->ended; })) {
            lock.unlock();
            listener->endpoint->resetPipe();
            listener->endpoint->abort();
            lock.lock();
        }
    }
    if (listener->thread.joinable()) listener->thread.join();
    return QUOR_OK;
}

void CQuorUSBDevice::endListener()
{
    ListenerThread* listener = record(threadHandle);
    if (!listener) return;
    InterruptStop();
    delete listener;
    threadHandle = nullptr;
}

void CQuorUSBDevice::copyListenerFields(const CQuorUSBDevice& other)
{
    // The thread belongs to the object that started it; a copy starts with
    // none of its own.
    std::lock_guard<std::mutex> lock(handlerMutex());
    interruptHandler = other.interruptHandler;
    interruptParam = other.interruptParam;
    interruptThreadTerminating.store(false);
    threadHandle = nullptr;
}

int32_t CQuorUSBDevice::loadFpga(uint8_t* data, uint32_t len, uint32_t type)
{
    switch (type) {
    case 0:
        // The request carries no address: data longer than one control
        // transfer carries cannot be split, and ctrlReadWrite refuses it.
        return quor::recordLastError(
            ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_TO_DEVICE, quor::vendor::kLoadFpgaData, 0, 0, len, data));
    case 1:
        InterruptStart();
        break;
    case 2:
        InterruptStop();
        break;
    default:
        break;
    }
    return quor::lastError();
}
