// The FPGA configuration stream through the card library and the real libusb
// code, with several chunks in flight, against the simulated card on
// umockdev's emulated /dev/bus/usb.
#include "sim_card_over_libusb.h"

#include "QuorUsb.h"

#include "cardsim/sim_card.h"

#include "kit/out_stream.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quor::usbfs {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStreamEndpoint = 0x08;
constexpr uint32_t kChunk = 512;
// 200 whole chunks and a final one of 170 bytes.
constexpr uint32_t kStreamBytes = 200 * kChunk + 170;
constexpr size_t kChunks = 201;
// The chunk the card holds on to (until an unplug or a close ends it).
constexpr unsigned kHeldChunk = 100;
// Generous: this only keeps a broken build from hanging the suite.
constexpr uint32_t kReturnLimitMs = 30000;

Bytes streamBytes()
{
    Bytes stream(kStreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    return stream;
}

cardsim::SimCard& card() { return cardsim::SimCard::instance(); }

std::vector<cardsim::RecordedTransfer> chunksReceived()
{
    std::vector<cardsim::RecordedTransfer> out;
    for (const cardsim::RecordedTransfer& t : card().transfers())
        if (!t.control && t.endpoint == kStreamEndpoint) out.push_back(t);
    return out;
}

class QueuedStreamOverLibusb : public SimCardOverLibusb {
protected:
    // The card unconfigured, taking a stream of this test's length.
    void prepareCard() override { card().settings().fpgaStreamBytes = kStreamBytes; }

    // Waits until the card sits on the held chunk; false after the limit.
    static bool chunkHeld()
    {
        return eventually([] { return card().pendingTransfers(kStreamEndpoint) != 0; }, kReturnLimitMs);
    }

    // Waits until the card has let go of the held chunk: a URB ended by a
    // discard or an unplug comes back to the host at once, while the card
    // records the chunk only when its own wait for it has ended. False after
    // the limit.
    static bool chunkLetGo()
    {
        return eventually([] { return card().pendingTransfers(kStreamEndpoint) == 0; }, kReturnLimitMs);
    }
};

TEST_F(QueuedStreamOverLibusb, CardReceivesTheStreamInOrderIn512ByteTransfers)
{
    const Bytes stream = streamBytes();
    EXPECT_EQ(device_->progOneFpga(stream.data(), kStreamBytes), 0);

    const auto chunks = chunksReceived();
    ASSERT_EQ(chunks.size(), kChunks);
    Bytes received;
    for (const auto& c : chunks) {
        ASSERT_EQ(c.requested, kChunk);
        ASSERT_EQ(c.data.size(), kChunk);
        received.insert(received.end(), c.data.begin(), c.data.end());
    }
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), received.begin()));
    // Several were on the bus at once, never more than the kit keeps.
    EXPECT_GT(card_->mostInFlight(kStreamEndpoint), 1u);
    EXPECT_LE(card_->mostInFlight(kStreamEndpoint), kit::kOutTransfersInFlight);
    EXPECT_EQ(card_->inFlight(), 0u);
    EXPECT_TRUE(card().fpgaConfigured());
}

TEST_F(QueuedStreamOverLibusb, FailedChunkMidStreamLeavesTheLaterChunksAndTheDonePinDeciding)
{
    struct Case {
        const char* name;
        uint32_t cardNeedsBytes;  // the card configures after this many
        int32_t result;
    };
    const Case cases[] = {
        {"the card can do without the lost chunk", kStreamBytes - 2 * kChunk, 0},
        {"the card needed the lost chunk", kStreamBytes, 6},
    };
    const Bytes stream = streamBytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card().settings().fpgaStreamBytes = c.cardNeedsBytes;
        card().clearTransfers();
        card().injectFault({kStreamEndpoint, kHeldChunk, cardsim::FaultKind::Fail});
        EXPECT_EQ(device_->progOneFpga(stream.data(), kStreamBytes), c.result);

        const auto chunks = chunksReceived();
        ASSERT_EQ(chunks.size(), kChunks);
        EXPECT_EQ(chunks[kHeldChunk - 1].status, kit::TransferStatus::Failed);
        for (size_t i = kHeldChunk; i + 1 < kChunks; ++i) {
            ASSERT_EQ(chunks[i].requested, kChunk);
            ASSERT_EQ(chunks[i].data, Bytes(stream.begin() + i * kChunk, stream.begin() + (i + 1) * kChunk)) << i;
        }
        EXPECT_EQ(card_->inFlight(), 0u);
    }
}

TEST_F(QueuedStreamOverLibusb, UnplugMidStreamEndsTheRunWithNothingInFlight)
{
    card().injectFault({kStreamEndpoint, kHeldChunk, cardsim::FaultKind::Delay, 0, 5000});
    const Bytes stream = streamBytes();
    std::atomic<bool> held{false};
    std::thread puller([&] {
        held = chunkHeld();
        bed_->unplug(*card_);
    });
    const int32_t result = device_->progOneFpga(stream.data(), kStreamBytes);
    puller.join();
    ASSERT_TRUE(held.load());

    EXPECT_EQ(result, 6);
    EXPECT_EQ(card_->inFlight(), 0u);
    // Nothing after the held chunk reached the card.
    ASSERT_TRUE(chunkLetGo());
    EXPECT_EQ(chunksReceived().size(), kHeldChunk);
    uint32_t value = 0;
    EXPECT_EQ(device_->readFpga(&value, 1, 0, 0), 6);
    device_->close();
    EXPECT_FALSE(device_->isOpen());
}

TEST_F(QueuedStreamOverLibusb, CloseOnAnotherThreadMidStreamIsSafe)
{
    card().injectFault({kStreamEndpoint, kHeldChunk, cardsim::FaultKind::Delay, 0, 5000});
    const Bytes stream = streamBytes();
    std::atomic<int32_t> result{-1};
    std::thread loader([&] { result = device_->progOneFpga(stream.data(), kStreamBytes); });
    const bool held = chunkHeld();
    device_->close();
    loader.join();
    ASSERT_TRUE(held);

    EXPECT_EQ(result.load(), 6);
    EXPECT_FALSE(device_->isOpen());
    EXPECT_EQ(card_->inFlight(), 0u);
    // Nothing after the held chunk reached the card: what was queued behind
    // it went before it did.
    ASSERT_TRUE(chunkLetGo());
    EXPECT_EQ(chunksReceived().size(), kHeldChunk);
}

}  // namespace
}  // namespace quor::usbfs
