// Closing the card on one thread while another streams a configuration into
// it: the stream ends, the run returns, and nothing of the connection is used
// after it is gone.
#include "kit/out_stream.h"
#include "sim_card_test.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr uint32_t kGen3StreamBytes = 21465258;
constexpr unsigned kHeldChunk = 1000;

class StreamClose : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        // Real time here: the card holds one chunk until it is aborted, which
        // a virtual clock would skip over at once.
        quor::platform::setClock(&realClock_);
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
    }

    // Waits (real time, bounded) until the held chunk sits on the card.
    bool chunkHeld()
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (card().pendingTransfers(0x08) == 0) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    quor::platform::RealClock realClock_;
    CQuorUSBDevice device;
};

TEST_F(StreamClose, CloseOnAnotherThreadEndsTheStreamAndTheRun)
{
    // The card takes 20 s over one chunk: longer than the transfer's
    // time-out, so only the close can end it in time.
    card().injectFault({0x08, kHeldChunk, cardsim::FaultKind::Delay, 0, 20000});
    std::vector<uint8_t> stream(kGen3StreamBytes, 0x5A);
    std::atomic<int32_t> result{-1};
    std::thread loader([&] { result = device.progOneFpga(stream.data(), kGen3StreamBytes); });

    const bool held = chunkHeld();
    device.close();
    loader.join();
    ASSERT_TRUE(held);

    EXPECT_EQ(result.load(), 6);
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(card().openConnections(), 0u);
    EXPECT_EQ(card().pendingTransfers(0x08), 0u);
    // nothing was sent after the held chunk
    const auto chunks = transfersOn(0x08);
    ASSERT_EQ(chunks.size(), kHeldChunk);
    EXPECT_EQ(chunks.back().status, quor::kit::TransferStatus::Cancelled);
}

}  // namespace
