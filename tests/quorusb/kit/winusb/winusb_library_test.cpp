// The card library on the WinUSB backend: registers, configuration streams
// and runs of reads in flight, closes from another thread, and the
// device-change window.
#include "winusb_test_fixture.h"

namespace quortest {
namespace {

TEST_F(CardLibraryOverWinUsb, RegistersAndGivesCode6AfterAnUnplug)
{
    CQuorUSBDevice device;
    ASSERT_EQ(device.deviceCount(), 1);
    ASSERT_TRUE(device.open(0));
    EXPECT_EQ(device.endPointCount(), 5);
    card().clearTransfers();
    const uint32_t value = 0x12345678;
    uint32_t back = 0;
    EXPECT_EQ(device.writeFpga(&value, 1, 0x10, 0), 0);
    EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 0);
    EXPECT_EQ(back, 0x12345678u);
    EXPECT_EQ(receivedOn(kCommandEndpoint), (std::vector<Bytes>{kWriteCommand, kReadCommand}));

    card().unplug();
    EXPECT_EQ(device.readFpga(&back, 1, 0x10, 0), 6);
    device.close();
    EXPECT_FALSE(device.isOpen());
}

constexpr uint32_t kChunk = 512;
constexpr uint32_t kStreamBytes = 200 * kChunk + 170;
constexpr size_t kChunks = 201;

Bytes streamBytes()
{
    Bytes stream(kStreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    return stream;
}

// A configuration stream on a thread of its own, whose writes the stream
// pipe holds until the kit has filled it.
class HeldStream {
public:
    HeldStream(WinUsbDouble& windows, CQuorUSBDevice& device) : windows_(windows), stream_(streamBytes())
    {
        card().settings().fpgaStreamBytes = kStreamBytes;
        card().clearTransfers();
        windows_.holdPipe(kStreamEndpoint, true);
        loader_ = std::thread([this, &device] { result_ = device.progOneFpga(stream_.data(), kStreamBytes); });
        filled_ = eventually([this] { return windows_.inFlight(kStreamEndpoint) == quor::kit::kOutTransfersInFlight; });
    }
    ~HeldStream() { end(); }

    bool filled() const { return filled_; }
    const Bytes& stream() const { return stream_; }
    // Lets the writes go (after `first`, done while they are held) and waits
    // for the loader; what progOneFpga returned.
    int32_t end(const std::function<void()>& first = [] {})
    {
        if (loader_.joinable()) {
            first();
            windows_.holdPipe(kStreamEndpoint, false);
            loader_.join();
        }
        return result_;
    }

private:
    WinUsbDouble& windows_;
    Bytes stream_;
    std::thread loader_;
    std::atomic<int32_t> result_{-1};
    bool filled_ = false;
};

TEST_F(CardLibraryOverWinUsb, StreamKeepsSeveralWritesInFlightAndTheCardGetsThemInOrder)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    HeldStream held(windows_, device);
    const Bytes& stream = held.stream();
    const int32_t result = held.end();
    ASSERT_TRUE(held.filled());

    EXPECT_EQ(result, 0);
    EXPECT_EQ(windows_.mostInFlight(kStreamEndpoint), quor::kit::kOutTransfersInFlight);
    const std::vector<Bytes> chunks = receivedOn(kStreamEndpoint);
    ASSERT_EQ(chunks.size(), kChunks);
    Bytes received;
    for (const Bytes& c : chunks) {
        ASSERT_EQ(c.size(), kChunk);
        received.insert(received.end(), c.begin(), c.end());
    }
    // The last chunk is padded to a whole one.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), received.begin()));
    EXPECT_TRUE(card().fpgaConfigured());
    EXPECT_EQ(windows_.inFlight(kStreamEndpoint), 0u);
}

TEST_F(CardLibraryOverWinUsb, CloseFromAnotherThreadMidStreamAbortsEveryWriteInFlight)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    HeldStream held(windows_, device);
    const int32_t result = held.end([&] { device.close(); });
    ASSERT_TRUE(held.filled());

    EXPECT_EQ(result, 6);
    EXPECT_FALSE(device.isOpen());
    // Nothing queued reached the card after the abort.
    EXPECT_TRUE(receivedOn(kStreamEndpoint).empty());
    EXPECT_EQ(windows_.inFlight(kStreamEndpoint), 0u);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

// A run of register reads on a thread of its own, whose replies the reply
// pipe holds until the run has handed WinUSB every read it keeps in flight.
class HeldRun {
public:
    // A run keeps this many registers in flight at once.
    static constexpr unsigned kRegistersInFlight = 16;

    HeldRun(WinUsbDouble& windows, CQuorUSBDevice& device, std::vector<uint32_t>& values, uint32_t address)
        : windows_(windows)
    {
        windows_.holdPipe(kReplyEndpoint, true);
        reader_ = std::thread([&device, &values, address, this] {
            result_ = device.readFpga(values.data(), static_cast<uint32_t>(values.size()), address, 0);
        });
        const unsigned inFlight = std::min<unsigned>(static_cast<unsigned>(values.size()), kRegistersInFlight);
        filled_ = eventually([this, inFlight] { return windows_.inFlight(kReplyEndpoint) == inFlight; });
    }
    ~HeldRun() { end(); }

    bool filled() const { return filled_; }
    // Lets the replies go (after `first`, done while they are held) and
    // waits for the reader; what readFpga returned.
    int32_t end(const std::function<void()>& first = [] {})
    {
        if (reader_.joinable()) {
            first();
            windows_.holdPipe(kReplyEndpoint, false);
            reader_.join();
        }
        return result_;
    }

private:
    WinUsbDouble& windows_;
    std::thread reader_;
    std::atomic<int32_t> result_{-1};
    bool filled_ = false;
};

// Both ways a card's FIFO may send replies queued together: a packet each,
// or packed into one (a run reads whole packets, so neither overflows).
TEST_F(CardLibraryOverWinUsb, ARunOfThirtyTwoReadsKeepsItsRepliesInFlightAndTakesThemInOrder)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    constexpr uint32_t kFirst = 0x300;
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 32; ++i) expected.push_back(0x5EED0000u + i * 0x11u);
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "replies packed together" : "a packet per reply");
        card().settings().packReplies = packed;
        for (uint32_t i = 0; i < expected.size(); ++i) card().setFpgaRegister(kFirst + i, expected[i]);
        card().clearTransfers();
        std::vector<uint32_t> values(expected.size(), 0);
        HeldRun run(windows_, device, values, kFirst);
        const int32_t result = run.end();
        ASSERT_TRUE(run.filled());

        EXPECT_EQ(result, 0);
        EXPECT_EQ(values, expected);
        EXPECT_EQ(windows_.mostInFlight(kReplyEndpoint), HeldRun::kRegistersInFlight);
        std::vector<Bytes> commands;
        for (uint32_t i = 0; i < values.size(); ++i) commands.push_back(readCommandFor(kFirst + i));
        EXPECT_EQ(receivedOn(kCommandEndpoint), commands);
        EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);
        uint32_t one = 0;
        EXPECT_EQ(device.readFpga(&one, 1, kFirst + 5, 0), 0) << "nothing of the run left behind";
        EXPECT_EQ(one, expected[5]);
    }
}

// A reply that stalls in the middle of the replies in flight: the reads
// behind it end too, the run gives 6 with the words before it kept, the
// pipe's halt is cleared before the reply pipe is used again, and the next
// read gives the register's value.
TEST_F(CardLibraryOverWinUsb, AStallAmidTheRepliesInFlightEndsTheRestAndTheNextReadIsRight)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    constexpr uint32_t kFirst = 0x380;
    for (uint32_t i = 0; i < 8; ++i) card().setFpgaRegister(kFirst + i, 0xAB000000u + i);
    card().setFpgaRegister(0x3F0, 0x600DF00Du);
    card().injectFault({kReplyEndpoint, 3, cardsim::FaultKind::Stall});
    card().clearTransfers();
    std::vector<uint32_t> values(8, 7);
    int32_t result = -1;
    {
        HeldRun run(windows_, device, values, kFirst);
        result = run.end();
        ASSERT_TRUE(run.filled());
    }
    EXPECT_EQ(result, 6);
    EXPECT_EQ(values, (std::vector<uint32_t>{0xAB000000u, 0xAB000001u, 7, 7, 7, 7, 7, 7}));
    // Nothing behind the stalled read reached the card.
    size_t repliesTaken = 0;
    for (const cardsim::RecordedTransfer& t : card().transfers()) repliesTaken += t.endpoint == kReplyEndpoint;
    EXPECT_EQ(repliesTaken, 3u);
    EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);

    windows_.clearCalls();
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0x3F0, 0), 0);
    EXPECT_EQ(value, 0x600DF00Du);
    const auto calls = windows_.calls();
    const auto resetAt = std::find(calls.begin(), calls.end(), "WinUsb_ResetPipe");
    ASSERT_NE(resetAt, calls.end());
    EXPECT_LT(resetAt, std::find(calls.begin(), calls.end(), "WinUsb_ReadPipe"));
    EXPECT_FALSE(card().halted(kReplyEndpoint));
}

// Closing the card while a run's replies wait in WinUSB (the reply endpoint
// waits without limit): every read ends at once, the run gives 6, and the
// card is let go.
TEST_F(CardLibraryOverWinUsb, CloseWithRepliesQueuedEndsTheRunAtOnce)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    for (UsbEndpoint* ep : device.endpointList)
        if (ep->address == kReplyEndpoint) ep->timeOut = UsbEndpoint::kNoTimeLimit;
    std::vector<uint32_t> values(16, 7);
    card().clearTransfers();
    HeldRun run(windows_, device, values, 0x10);
    ASSERT_TRUE(run.filled());
    const uint64_t before = clock_.nowUs();
    const int32_t result = run.end([&] { device.close(); });

    EXPECT_EQ(result, 6);
    EXPECT_LT(clock_.nowUs() - before, 100000u);
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(values, std::vector<uint32_t>(16, 7));
    EXPECT_EQ(windows_.inFlight(kReplyEndpoint), 0u);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

// ---------------------------------------------------------------------------
// The device-change window.

struct Received {
    std::vector<WPARAM> events;
    std::vector<std::wstring> names;
};

LRESULT CALLBACK recordDeviceChange(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_DEVICECHANGE) {
        auto* received = reinterpret_cast<Received*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
        if (received && header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            received->events.push_back(w);
            received->names.emplace_back(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(l)->dbcc_name);
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, w, l);
}

// A message-only window that records the device changes it is sent.
class MessageWindow {
public:
    MessageWindow()
    {
        WNDCLASSW cls{};
        cls.lpfnWndProc = recordDeviceChange;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"QuorWinUsbTestWindow";
        RegisterClassW(&cls);
        window_ = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&received_));
    }
    ~MessageWindow() { DestroyWindow(window_); }
    HWND handle() const { return window_; }
    const Received& received() const { return received_; }

private:
    HWND window_ = nullptr;
    Received received_;
};

TEST_F(CardLibraryOverWinUsb, WindowReceivesTheCardsArrivalAndRemovalWhileTheObjectLives)
{
    MessageWindow window;
    ASSERT_NE(window.handle(), nullptr);
    const std::wstring path = WinUsbDouble::pathOf(u"KELSIM0000000001");
    {
        CQuorUSBDevice device(window.handle(), quor::kit::kPrimaryInterfaceGuid, false);
        EXPECT_EQ(windows_.registrations(), 1u);
        EXPECT_EQ(windows_.announce(DBT_DEVICEARRIVAL, quor::kit::kPrimaryInterfaceGuid, path), 1u);
        EXPECT_EQ(windows_.announce(DBT_DEVICEREMOVECOMPLETE, quor::kit::kPrimaryInterfaceGuid, path), 1u);
        // Another class's cards are not this window's business.
        EXPECT_EQ(windows_.announce(DBT_DEVICEARRIVAL, quor::kit::kFallbackInterfaceGuid, path), 0u);
        {
            // A copy registers on its own and unregisters on its own.
            CQuorUSBDevice copy(device);
            EXPECT_EQ(windows_.registrations(), 2u);
        }
        EXPECT_EQ(windows_.registrations(), 1u);
    }
    EXPECT_EQ(windows_.registrations(), 0u);
    EXPECT_EQ(windows_.announce(DBT_DEVICEARRIVAL, quor::kit::kPrimaryInterfaceGuid, path), 0u);
    EXPECT_EQ(window.received().events, (std::vector<WPARAM>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
    EXPECT_EQ(window.received().names, (std::vector<std::wstring>{path, path}));

    // No window, nothing registered.
    windows_.clearCalls();
    {
        CQuorUSBDevice device(nullptr, quor::kit::kPrimaryInterfaceGuid, false);
        EXPECT_EQ(windows_.registrations(), 0u);
    }
    const auto calls = windows_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RegisterDeviceNotificationW"), 0);
}

}  // namespace
}  // namespace quortest
