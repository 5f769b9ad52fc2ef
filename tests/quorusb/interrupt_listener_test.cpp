#include "last_error.h"
#include "sim_card_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using quortest::Bytes;
using quortest::TestDevice;

namespace {

using Clock = std::chrono::steady_clock;
// Only there to turn a hang into a failure; nothing here is about speed.
constexpr auto kHangBound = std::chrono::seconds(2);
constexpr uint8_t kInterruptEndpoint = 0x81;

// Waits (real time) until `done` holds; false when it never did.
bool eventually(const std::function<bool()>& done)
{
    const auto end = Clock::now() + kHangBound;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A handler that counts its calls and keeps the parameters it was given.
struct Calls {
    std::mutex mutex;
    std::vector<void*> params;

    static uint32_t handler(void* param)
    {
        auto* self = static_cast<Calls*>(param);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->params.push_back(param);
        return 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return params.size();
    }
};

class InterruptListener : public quortest::SimCardTest {
protected:
    // Statuses of the reads the listener made, oldest first.
    std::vector<quor::kit::TransferStatus> listenerReads() const
    {
        std::vector<quor::kit::TransferStatus> out;
        for (auto& t : transfersOn(kInterruptEndpoint)) out.push_back(t.status);
        return out;
    }
    bool listenerWaiting() { return eventually([this] { return card().pendingTransfers(kInterruptEndpoint) == 1; }); }
};

TEST_F(InterruptListener, StopBeforeAnyStartIs12)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    EXPECT_EQ(device.InterruptStop(), 12);
    EXPECT_FALSE(device.IsInterruptThreadTerminating());
}

TEST_F(InterruptListener, StartOnAClosedDeviceIs5AndStartsNothing)
{
    TestDevice device;
    EXPECT_EQ(device.InterruptStart(), 5);
    EXPECT_EQ(device.InterruptStop(), 12);
    EXPECT_TRUE(card().transfers().empty());
}

TEST_F(InterruptListener, CardWithoutAnInEndpointAtEntry3Is7)
{
    struct Case {
        const char* name;
        std::vector<cardsim::EndpointSpec> layout;
    };
    const Case cases[] = {
        {"two endpoints", {{0x82, USB_ATTR_BULK, 512, 0}, {0x04, USB_ATTR_BULK, 512, 0}}},
        {"OUT endpoint at entry 3", {{0x82, USB_ATTR_BULK, 512, 0}, {0x04, USB_ATTR_BULK, 512, 0},
                                     {0x08, USB_ATTR_BULK, 512, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card().setEndpointLayout(c.layout);
        TestDevice device;
        ASSERT_TRUE(device.open(0));
        EXPECT_EQ(device.InterruptStart(), 7);
        EXPECT_EQ(device.InterruptStop(), 12);
        EXPECT_TRUE(transfersOn(0x08).empty());
    }
}

TEST_F(InterruptListener, HandlerGetsTheRegisteredParameterForEveryInterrupt)
{
    Calls calls;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    EXPECT_EQ(device.InterruptRegisterHandler(&Calls::handler, &calls), 0);
    EXPECT_EQ(device.InterruptHandler(), &Calls::handler);
    EXPECT_EQ(device.InterruptParam(), &calls);
    ASSERT_EQ(device.InterruptStart(), 0);
    EXPECT_FALSE(device.IsInterruptThreadTerminating());

    card().raiseInterrupt({0xDE, 0xAD, 0xBE, 0xEF});
    card().raiseInterrupt({1, 2, 3, 4});
    card().raiseInterrupt({5, 6, 7, 8});
    ASSERT_TRUE(eventually([&] { return calls.count() == 3; }));
    EXPECT_EQ(device.InterruptStop(), 0);

    EXPECT_EQ(calls.params, (std::vector<void*>{&calls, &calls, &calls}));
    // Each read asked for exactly the 4 bytes of one message.
    auto reads = transfersOn(kInterruptEndpoint);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].requested, 4u);
    EXPECT_EQ(reads[0].data, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(reads[2].data, (Bytes{5, 6, 7, 8}));
}

TEST_F(InterruptListener, WithNoHandlerInterruptsAreConsumedAndNothingIsCalled)
{
    Calls calls;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    device.InterruptRegisterHandler(&Calls::handler, &calls);
    EXPECT_EQ(device.InterruptRegisterHandler(nullptr, nullptr), 0);
    ASSERT_EQ(device.InterruptStart(), 0);
    card().raiseInterrupt({1, 2, 3, 4});
    card().raiseInterrupt({5, 6, 7, 8});
    ASSERT_TRUE(eventually([&] {
        auto reads = listenerReads();
        return std::count(reads.begin(), reads.end(), quor::kit::TransferStatus::Completed) == 2;
    }));
    EXPECT_EQ(device.InterruptStop(), 0);
    EXPECT_EQ(card().queuedInterrupts(), 0u);
    EXPECT_EQ(calls.count(), 0u);
}

TEST_F(InterruptListener, RegisteringWhileRunningTakesEffectForTheNextInterrupt)
{
    Calls first, second;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    device.InterruptRegisterHandler(&Calls::handler, &first);
    ASSERT_EQ(device.InterruptStart(), 0);
    card().raiseInterrupt({1});
    ASSERT_TRUE(eventually([&] { return first.count() == 1; }));

    EXPECT_EQ(device.InterruptRegisterHandler(&Calls::handler, &second), 0);
    EXPECT_FALSE(device.IsInterruptThreadTerminating());
    card().raiseInterrupt({2});
    ASSERT_TRUE(eventually([&] { return second.count() == 1; }));
    EXPECT_EQ(device.InterruptStop(), 0);
    EXPECT_EQ(first.count(), 1u);
}

// However far the listener has got, a stop with no interrupt coming ends it
// (the pending read reset and cancelled), and a second stop finds it ended.
TEST_F(InterruptListener, StopEndsTheListenerWhereverItIs)
{
    struct Case {
        const char* name;
        std::function<bool()> before;  // false: the setup failed
    };
    const Case cases[] = {
        {"right after start", [] { return true; }},
        {"waiting for an interrupt", [this] { return listenerWaiting(); }},
        {"after an interrupt", [this] {
             card().raiseInterrupt({9});
             return eventually([this] { return card().queuedInterrupts() == 0; }) && listenerWaiting();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice device;
        ASSERT_TRUE(device.open(0));
        ASSERT_EQ(device.InterruptStart(), 0);
        ASSERT_TRUE(c.before());

        const auto start = Clock::now();
        EXPECT_EQ(device.InterruptStop(), 0);
        EXPECT_LT(Clock::now() - start, kHangBound);
        EXPECT_TRUE(device.IsInterruptThreadTerminating());
        EXPECT_EQ(card().pendingTransfers(kInterruptEndpoint), 0u);

        const size_t readsSoFar = listenerReads().size();
        EXPECT_EQ(device.InterruptStop(), 0);
        EXPECT_TRUE(device.IsInterruptThreadTerminating());
        EXPECT_EQ(listenerReads().size(), readsSoFar);
        if (!listenerReads().empty()) {
            EXPECT_EQ(listenerReads().back(), quor::kit::TransferStatus::Cancelled);
        }
        card().clearTransfers();
    }
}

// With the card sending interrupts all the time, stops land at every point
// of the listener's loop, between two reads too; each must still end it.
TEST_F(InterruptListener, StopsAmidAStreamOfInterruptsAllEnd)
{
    card().settings().interruptEveryMs = 1;
    Calls calls;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    device.InterruptRegisterHandler(&Calls::handler, &calls);
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(device.InterruptStart(), 0);
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        const auto start = Clock::now();
        ASSERT_EQ(device.InterruptStop(), 0);
        ASSERT_LT(Clock::now() - start, kHangBound);
        ASSERT_EQ(card().pendingTransfers(kInterruptEndpoint), 0u);
    }
    EXPECT_GT(calls.count(), 0u);
}

TEST_F(InterruptListener, TheCardsTimerDrivesTheHandler)
{
    card().settings().interruptEveryMs = 2;
    Calls calls;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    device.InterruptRegisterHandler(&Calls::handler, &calls);
    ASSERT_EQ(device.InterruptStart(), 0);
    ASSERT_TRUE(eventually([&] { return calls.count() >= 3; }));
    EXPECT_EQ(device.InterruptStop(), 0);
    // The messages count up, most significant byte first.
    auto reads = transfersOn(kInterruptEndpoint);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].data, (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(reads[1].data, (Bytes{0, 0, 0, 2}));
}

TEST_F(InterruptListener, StartWhileRunningKeepsTheOneListener)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    ASSERT_EQ(device.InterruptStart(), 0);
    ASSERT_TRUE(listenerWaiting());
    EXPECT_EQ(device.InterruptStart(), 0);
    EXPECT_EQ(card().pendingTransfers(kInterruptEndpoint), 1u);
    EXPECT_EQ(device.InterruptStop(), 0);
    EXPECT_EQ(card().pendingTransfers(kInterruptEndpoint), 0u);
}

TEST_F(InterruptListener, StartsAgainAfterAStop)
{
    Calls calls;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    device.InterruptRegisterHandler(&Calls::handler, &calls);
    ASSERT_EQ(device.InterruptStart(), 0);
    ASSERT_EQ(device.InterruptStop(), 0);
    ASSERT_EQ(device.InterruptStart(), 0);
    EXPECT_FALSE(device.IsInterruptThreadTerminating());
    card().raiseInterrupt({1});
    ASSERT_TRUE(eventually([&] { return calls.count() == 1; }));
    EXPECT_EQ(device.InterruptStop(), 0);
}

TEST_F(InterruptListener, AHandlerMayStopItsOwnListener)
{
    struct Self {
        TestDevice* device;
        std::atomic<int32_t> result{-1};
    };
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    Self self{&device};
    device.InterruptRegisterHandler(
        [](void* param) -> uint32_t {
            auto* s = static_cast<Self*>(param);
            s->result = s->device->InterruptStop();
            return 0;
        },
        &self);
    ASSERT_EQ(device.InterruptStart(), 0);
    card().raiseInterrupt({1});
    ASSERT_TRUE(eventually([&] { return self.result.load() != -1; }));
    EXPECT_EQ(self.result.load(), 0);
    EXPECT_TRUE(device.IsInterruptThreadTerminating());
    EXPECT_EQ(device.InterruptStop(), 0);
    // The listener read nothing more after its handler stopped it.
    EXPECT_EQ(transfersOn(kInterruptEndpoint).size(), 1u);
}

// With the card gone every read fails at once. The listener keeps trying, as
// it does on any failure, but a failure that returned at once is followed by
// a short wait on the clock: a few tries per (virtual) second instead of a
// loop that takes a whole core, while a stop still ends it.
// A stall halts the interrupt endpoint on the card until the host clears
// it: the listener clears the halt before its next read, unreported, so the
// next interrupt is delivered.
TEST_F(InterruptListener, AfterAStallTheNextInterruptIsDelivered)
{
    Calls calls;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    device.InterruptRegisterHandler(&Calls::handler, &calls);
    card().injectFault({kInterruptEndpoint, 1, cardsim::FaultKind::Stall});
    ASSERT_EQ(device.InterruptStart(), 0);
    ASSERT_TRUE(eventually([this] { return !listenerReads().empty(); }));
    EXPECT_EQ(listenerReads()[0], quor::kit::TransferStatus::Stalled);
    card().raiseInterrupt({1, 2, 3, 4});
    EXPECT_TRUE(eventually([&] { return calls.count() == 1; }));
    EXPECT_FALSE(card().halted(kInterruptEndpoint));
    EXPECT_EQ(device.InterruptStop(), 0);
}

TEST_F(InterruptListener, AGoneCardIsRetriedAtAPaceNotInABusyLoop)
{
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    ASSERT_EQ(device.InterruptStart(), 0);
    ASSERT_TRUE(listenerWaiting());
    card().clearTransfers();
    const uint64_t sleepsBefore = clock_.sleepCount();
    const uint64_t unpluggedUs = clock_.nowUs();
    card().unplug();

    // Time moves on only through the listener's waits; a busy loop would
    // leave it standing.
    constexpr uint64_t kSpanUs = 2000000;
    EXPECT_TRUE(eventually([&] { return clock_.nowUs() - unpluggedUs >= kSpanUs; }));
    EXPECT_EQ(device.InterruptStop(), 0);
    EXPECT_GT(clock_.sleepCount(), sleepsBefore);

    const auto reads = listenerReads();
    ASSERT_FALSE(reads.empty());
    for (auto status : reads) EXPECT_NE(status, quor::kit::TransferStatus::Completed);
    // At most one read per 10 ms of (virtual) time, with room for the reads
    // made after the span had passed and before the stop took effect.
    const uint64_t spanMs = (clock_.nowUs() - unpluggedUs) / 1000;
    EXPECT_LE(reads.size(), spanMs / 10 + 2) << "over " << spanMs << " ms";
    // Nothing more after the stop.
    const size_t afterStop = reads.size();
    EXPECT_EQ(listenerReads().size(), afterStop);
}

TEST_F(InterruptListener, DestroyingTheDeviceEndsItsListener)
{
    {
        TestDevice device;
        ASSERT_TRUE(device.open(0));
        ASSERT_EQ(device.InterruptStart(), 0);
        ASSERT_TRUE(listenerWaiting());
    }
    EXPECT_EQ(card().pendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_EQ(card().openConnections(), 0u);
}

// Closing or reopening an object whose listener runs (which callers should
// not do) ends the listener's wait and the listener before the endpoint goes,
// while a copy keeps the card open; a later stop finds it ended.
TEST_F(InterruptListener, CloseOrReopenWhileListeningEndsTheListener)
{
    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopen" : "close");
        TestDevice device;
        ASSERT_TRUE(device.open(0));
        TestDevice keepsTheCardOpen(device);
        ASSERT_EQ(device.InterruptStart(), 0);
        ASSERT_TRUE(listenerWaiting());
        if (reopen) {
            // The reopen lets go of the old connection first; the copy still
            // holds the card, so the new claim is refused as a real card's is.
            EXPECT_FALSE(device.open(0));
            EXPECT_EQ(device.lastOpenError(), QuorOpenError::Busy);
        } else {
            device.close();
        }
        EXPECT_TRUE(eventually([this] { return card().pendingTransfers(kInterruptEndpoint) == 0; }));
        card().raiseInterrupt({1, 2, 3, 4});
        EXPECT_EQ(device.InterruptStop(), 0);
        EXPECT_EQ(card().queuedInterrupts(), 1u);  // nobody took it
        card().powerCycle();
        card().setRecording(true);
    }
}

TEST_F(InterruptListener, ACopyHasTheHandlerButNotTheThread)
{
    Calls calls;
    TestDevice device;
    ASSERT_TRUE(device.open(0));
    device.InterruptRegisterHandler(&Calls::handler, &calls);
    ASSERT_EQ(device.InterruptStart(), 0);
    {
        TestDevice copy(device);
        EXPECT_EQ(copy.InterruptParam(), &calls);
        EXPECT_FALSE(copy.IsInterruptThreadTerminating());
        EXPECT_EQ(copy.InterruptStop(), 12);
    }
    ASSERT_TRUE(listenerWaiting());
    EXPECT_EQ(device.InterruptStop(), 0);
}

// --- loadFpga ---------------------------------------------------------------

TEST_F(InterruptListener, LoadFpgaType0SendsOneRequest0xAFWithTheCallersBytes)
{
    struct Case {
        const char* name;
        Bytes data;
        bool stall;
        int32_t expected;
    };
    const Case cases[] = {
        {"five bytes", {0x11, 0x22, 0x33, 0x44, 0x55}, false, 0},
        {"no bytes", {}, false, 0},
        {"refused by the card", {0xAA}, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice device;
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
        if (c.stall) card().injectFault({0x00, 1, cardsim::FaultKind::Stall});
        Bytes data = c.data;
        EXPECT_EQ(device.loadFpga(data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), 0),
                  c.expected);
        EXPECT_EQ(quor::lastError(), c.expected);

        auto sent = transfersOn(0x00);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].setup.bmRequestType, 0x40);
        EXPECT_EQ(sent[0].setup.bRequest, 0xAF);
        EXPECT_EQ(sent[0].setup.wValue, 0);
        EXPECT_EQ(sent[0].setup.wIndex, 0);
        EXPECT_EQ(sent[0].setup.wLength, c.data.size());
        if (!c.stall) {
            EXPECT_EQ(sent[0].data, c.data);
        }
        EXPECT_TRUE(transfersOn(0x80).empty());
    }
    EXPECT_EQ(card().loadFpgaData(), (std::vector<Bytes>{{0x11, 0x22, 0x33, 0x44, 0x55}, {}}));
}

TEST_F(InterruptListener, LoadFpgaOtherTypesReturnLastErrorAsItStands)
{
    TestDevice closed;
    // Leaves lastError at 5: the request could not be sent.
    ASSERT_EQ(closed.loadFpga(nullptr, 0, 0), 5);

    TestDevice device;
    ASSERT_TRUE(device.open(0));
    card().clearTransfers();
    struct Case {
        const char* name;
        TestDevice* on;
        uint32_t type;
        unsigned readsPendingAfter;
    };
    const Case cases[] = {
        {"type 1 on a closed device (start gives 5)", &closed, 1, 0},
        {"type 2 with no listener (stop gives 12)", &closed, 2, 0},
        {"type 1 starts the listener", &device, 1, 1},
        {"type 2 stops it", &device, 2, 0},
        {"type 3 does nothing", &device, 3, 0},
        {"type 0xFFFFFFFF does nothing", &device, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.on->loadFpga(nullptr, 0, c.type), 5);
        EXPECT_EQ(quor::lastError(), 5);
        if (c.readsPendingAfter) {
            EXPECT_TRUE(listenerWaiting());
        } else {
            EXPECT_EQ(card().pendingTransfers(kInterruptEndpoint), 0u);
        }
    }
    EXPECT_TRUE(device.IsInterruptThreadTerminating());
    EXPECT_TRUE(transfersOn(0x00).empty());
}

}  // namespace
