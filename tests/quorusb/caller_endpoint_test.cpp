// endpointList is public: a caller may put an endpoint object of its own in
// it, a UsbEndpoint subclass that overrides transfer() to watch or shape what
// goes to the card. Every operation on that entry must go through its
// transfer() and reach the card the same way.
#include "sim_card_test.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

using quortest::Bytes;

namespace {

// Counts what passes through it and hands it on to the library's own
// endpoint. It is made without a connection, as a caller must make it.
class CountingEndpoint : public UsbEndpoint {
public:
    explicit CountingEndpoint(UsbEndpoint& real) : UsbEndpoint(nullptr, descriptorOf(real)), real_(real)
    {
        timeOut = real.timeOut;
    }

    bool transfer(uint8_t* buffer, uint32_t& length) override
    {
        ++transfers;
        bytes += length;
        return real_.transfer(buffer, length);
    }

    unsigned transfers = 0;
    uint64_t bytes = 0;

private:
    static _USB_ENDPOINT_DESCRIPTOR descriptorOf(const UsbEndpoint& e)
    {
        _USB_ENDPOINT_DESCRIPTOR d{};
        d.bLength = 7;
        d.bDescriptorType = 5;
        d.bEndpointAddress = e.address;
        d.bmAttributes = e.attributes;
        d.wMaxPacketSize = e.maxPacketSize;
        d.bInterval = e.interval;
        return d;
    }

    UsbEndpoint& real_;
};

class CallerEndpoint : public quortest::SimCardTest {
protected:
    void SetUp() override
    {
        SimCardTest::SetUp();
        ASSERT_TRUE(device.open(0));
        card().clearTransfers();
    }

    CQuorUSBDevice device;
};

Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + 3);
    return b;
}

// Each operation with its endpoint entries replaced by counting ones: the
// result, the transfers each counting endpoint carried, and what the card got.
TEST_F(CallerEndpoint, EveryOperationGoesThroughTheCallersTransfer)
{
    struct Case {
        const char* name;
        std::vector<size_t> entries;         // endpointList entries replaced
        std::function<int32_t()> run;        // the operation, 0 expected
        std::vector<unsigned> transfers;     // through each replaced entry
        std::function<void()> cardSawIt;     // what the card must hold after
    };
    const Bytes stream = counting(2000);  // four chunks, the last one partial
    const Bytes promData = counting(1000);
    uint32_t readBack = 0;
    const Case cases[] = {
        {"register write and read",
         {2, 1},
         [&] {
             const uint32_t value = 0x12345678;
             if (int32_t rc = device.writeFpga(&value, 1, 0x10, 0)) return rc;
             return device.readFpga(&readBack, 1, 0x10, 0);
         },
         {2, 1},
         [&] {
             EXPECT_EQ(card().fpgaRegister(0x10), 0x12345678u);
             EXPECT_EQ(readBack, 0x12345678u);
         }},
        {"FPGA configuration stream",
         {4},
         [&] { return device.progOneFpga(stream.data(), static_cast<uint32_t>(stream.size())); },
         {4},
         [&] {
             EXPECT_TRUE(card().fpgaConfigured());
             const auto chunks = transfersOn(0x08);
             ASSERT_EQ(chunks.size(), 4u);
             EXPECT_EQ(chunks[1].data, Bytes(stream.begin() + 512, stream.begin() + 1024));
         }},
        {"PROM stream",
         {4},
         [&] { return device.progProm(promData.data(), static_cast<uint32_t>(promData.size()), 2); },
         {2},
         [&] {
             Bytes expected = promData;
             expected.resize(1024, 0xFF);
             EXPECT_EQ(card().prom(2).data, expected);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card().powerCycle();
        card().setRecording(true);
        card().settings().fpgaStreamBytes = static_cast<uint32_t>(stream.size());
        card().clearTransfers();

        std::vector<std::unique_ptr<CountingEndpoint>> mine;
        std::vector<std::pair<size_t, UsbEndpoint*>> saved;
        for (size_t entry : c.entries) {
            ASSERT_LT(entry, device.endpointList.size());
            mine.push_back(std::make_unique<CountingEndpoint>(*device.endpointList[entry]));
            saved.emplace_back(entry, device.endpointList[entry]);
            device.endpointList[entry] = mine.back().get();
        }

        EXPECT_EQ(c.run(), 0);
        for (size_t i = 0; i < mine.size(); ++i)
            EXPECT_EQ(mine[i]->transfers, c.transfers[i]) << "entry " << c.entries[i];
        c.cardSawIt();

        for (const auto& [entry, real] : saved) device.endpointList[entry] = real;
    }
}

// Made without a connection and not overriding anything: it reaches no card,
// and says so, whatever is asked of it.
TEST_F(CallerEndpoint, AnEndpointWithoutAConnectionFailsQuietly)
{
    _USB_ENDPOINT_DESCRIPTOR d{7, 5, 0x08, USB_ATTR_BULK, 512, 0};
    UsbEndpoint bare(nullptr, d);
    UsbEndpoint* real = device.endpointList[4];
    device.endpointList[4] = &bare;
    uint8_t chunk[512] = {};
    uint32_t length = sizeof chunk;
    EXPECT_FALSE(bare.transfer(chunk, length));
    EXPECT_EQ(length, 0u);
    bare.abort();
    EXPECT_FALSE(bare.resetPipe());
    // The stream's chunks all fail, and the done pin decides.
    const Bytes stream = counting(1024);
    EXPECT_EQ(device.progOneFpga(stream.data(), static_cast<uint32_t>(stream.size())), 6);
    EXPECT_TRUE(transfersOn(0x08).empty());
    device.endpointList[4] = real;
}

}  // namespace
