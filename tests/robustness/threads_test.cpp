// Device objects used from several threads: closing or destroying an object
// while another thread is inside one of its transfers, and copies of one
// device reading registers on two threads.
#include "sim_card_test.h"

#include <atomic>
#include <memory>
#include <thread>

using cardsim::FaultKind;

namespace {

// Lets a test run a pass over an endpoint the way a listener thread does.
class ScopedDevice : public CQuorUSBDevice {
public:
    bool scopedTransfer(size_t entry, uint8_t* buffer, uint32_t& length)
    {
        // The scope has to be entered before endpointList is looked at, and it stays in place
        // until transfer() returns. A device that is closed is not admitted, so the call gives
        // false instead of waiting.
        OperationScope scope(*this);
        if (!scope.admitted() || entry >= endpointList.size()) return false;
        return endpointList[entry]->transfer(buffer, length);
    }
};

class Threads : public quortest::SimCardTest {
protected:
    // Waits (without sleeping) until a transfer is pending on `endpoint`.
    void awaitPending(uint8_t endpoint)
    {
        while (card().pendingTransfers(endpoint) == 0) std::this_thread::yield();
    }
};

// A register read whose reply never comes until aborted: the card delays it
// far beyond any test and the endpoint waits without limit. On the real clock
// the card looks for aborts while it waits.
class BlockedRead : public Threads {
protected:
    void SetUp() override
    {
        Threads::SetUp();
        // The base SetUp installs the virtual clock, so the real one can only replace it
        // afterwards. The delay of 0xFFFFFFF0 ms is about 49 days, so in practice only an abort
        // ends the transfer.
        quor::platform::setClock(&real_);
        card().injectFault({0x82, 1, FaultKind::Delay, 0, 0xFFFFFFF0u});
    }
    quor::platform::RealClock real_;
};

TEST_F(BlockedRead, CloseEndsTheTransferOfAnotherThreadWhichGetsACardError)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    // Set before the reader starts, so that its wait on 0x82 cannot end by a time-out and hide a
    // close that fails to abort.
    device.endpointList[1]->timeOut = UsbEndpoint::kNoTimeLimit;
    std::atomic<int32_t> result{-1};
    std::thread reader([&] {
        uint32_t value = 0;
        result = device.readFpga(&value, 1, 0x10, 0);
    });
    // Without this wait close() could run before the read has begun, and the test would not meet a
    // transfer in flight.
    awaitPending(0x82);
    device.close();
    reader.join();
    EXPECT_EQ(result.load(), QUOR_ERR_TRANSFER);
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(card().openConnections(), 0u);
}

TEST_F(BlockedRead, DestroyingTheObjectWaitsForTheTransferToReturn)
{
    auto device = std::make_unique<CQuorUSBDevice>();
    ASSERT_TRUE(device->open(0));
    device->endpointList[1]->timeOut = UsbEndpoint::kNoTimeLimit;
    std::atomic<int32_t> result{-1};
    // The reader needs its own pointer: reset() changes the unique_ptr while the other thread is
    // still running.
    CQuorUSBDevice* raw = device.get();
    std::thread reader([&] {
        uint32_t value = 0;
        result = raw->readFpga(&value, 1, 0x10, 0);
    });
    awaitPending(0x82);
    // The destructor may return only when the read has left the object; otherwise the reader would
    // go on in freed memory.
    device.reset();
    reader.join();
    EXPECT_EQ(result.load(), QUOR_ERR_TRANSFER);
    EXPECT_EQ(card().openConnections(), 0u);
}

TEST_F(BlockedRead, ClosingACopyEndsOnlyItsOwnRunAndTheOtherGoesOn)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    CQuorUSBDevice copy(device);
    device.endpointList[1]->timeOut = UsbEndpoint::kNoTimeLimit;
    std::atomic<int32_t> result{-1};
    std::thread reader([&] {
        uint32_t value = 0;
        result = copy.readFpga(&value, 1, 0x10, 0);
    });
    awaitPending(0x82);
    copy.close();
    reader.join();
    EXPECT_EQ(result.load(), QUOR_ERR_TRANSFER);
    // The next read must be able to end on its own, so the endpoint gets its limit back. The
    // virtual clock returns only after the reader has been joined, when no other thread is using
    // the real one.
    device.endpointList[1]->timeOut = UsbEndpoint::kDefaultTimeOutMs;
    quor::platform::setClock(&clock_);
    card().setFpgaRegister(0x10, 0x1234);
    uint32_t value = 0;
    EXPECT_EQ(device.readFpga(&value, 1, 0x10, 0), 0);
    EXPECT_EQ(value, 0x1234u);
}

TEST_F(Threads, CloseEndsAListenerStyleWaitOnAnObjectWhoseCopyStaysOpen)
{
    ScopedDevice device;
    ASSERT_TRUE(device.open(0));
    // The copy keeps the card in use, so close() has to end the wait itself and cannot count on
    // the last user going away.
    CQuorUSBDevice copy(device);
    device.endpointList[3]->timeOut = UsbEndpoint::kNoTimeLimit;
    std::atomic<int> result{-1};
    std::thread listener([&] {
        uint8_t buffer[4];
        uint32_t length = sizeof buffer;
        result = device.scopedTransfer(3, buffer, length) ? 1 : 0;
    });
    awaitPending(0x81);
    device.close();
    listener.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(copy.isOpen());
    EXPECT_EQ(card().pendingTransfers(0x81), 0u);
    uint8_t buffer[4];
    uint32_t length = sizeof buffer;
    // The endpoint still has no time limit, so if this call were let in, it would block the test
    // for good.
    EXPECT_FALSE(device.scopedTransfer(3, buffer, length));  // closed: nothing to wait on
}

TEST_F(Threads, CopiesOnTwoThreadsEachGetTheirOwnRegister)
{
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(0));
    CQuorUSBDevice copy(device);
    // The loops make 10000 reads in all, and recording each of their transfers would only pile up
    // memory.
    card().setRecording(false);
    card().setFpgaRegister(0x10, 0xAAAA0010);
    card().setFpgaRegister(0x20, 0xBBBB0020);
    constexpr int kReads = 5000;
    // Mismatches are counted and checked after the join, so one fault does not print thousands of
    // failures. If a command of one thread slipped between the command and the reply of the other,
    // a reader would get the other register's value.
    auto reader = [](CQuorUSBDevice& d, uint32_t address, uint32_t expected, std::atomic<int>& wrong) {
        for (int i = 0; i < kReads; ++i) {
            uint32_t value = 0;
            if (d.readFpga(&value, 1, address, 0) != 0 || value != expected) ++wrong;
        }
    };
    std::atomic<int> wrongA{0}, wrongB{0};
    std::thread a(reader, std::ref(device), 0x10u, 0xAAAA0010u, std::ref(wrongA));
    std::thread b(reader, std::ref(copy), 0x20u, 0xBBBB0020u, std::ref(wrongB));
    a.join();
    b.join();
    EXPECT_EQ(wrongA.load(), 0);
    EXPECT_EQ(wrongB.load(), 0);
}

TEST_F(Threads, CopiesOnTwoThreadsSendWholeControlRequests)
{
    quortest::TestDevice device;
    ASSERT_TRUE(device.open(0));
    quortest::TestDevice copy(device);
    card().setRecording(false);
    constexpr int kRequests = 2000;
    // Each thread has its own address, so the other may run between a write and its read-back
    // without harm. What must not mix are the parts of a single request. back starts at 0, which
    // neither thread writes, so a read that delivers nothing counts as failed.
    auto writer = [](quortest::TestDevice& d, uint8_t address, uint8_t value, std::atomic<int>& failed) {
        for (int i = 0; i < kRequests; ++i) {
            uint8_t byte = value;
            uint8_t back = 0;
            // 0xA3 writes and reads one byte of the microcontroller's external data memory.
            if (d.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_TO_DEVICE, 0xA3, address, 0, 1, &byte) != 0 ||
                d.ctrlReadWrite(TGT_DEVICE, REQ_VENDOR, DIR_FROM_DEVICE, 0xA3, address, 0, 1, &back) != 0 ||
                back != value)
                ++failed;
        }
    };
    std::atomic<int> failedA{0}, failedB{0};
    std::thread a(writer, std::ref(device), uint8_t{0x30}, uint8_t{0x5A}, std::ref(failedA));
    std::thread b(writer, std::ref(copy), uint8_t{0x31}, uint8_t{0xA5}, std::ref(failedB));
    a.join();
    b.join();
    EXPECT_EQ(failedA.load(), 0);
    EXPECT_EQ(failedB.load(), 0);
}

}  // namespace
