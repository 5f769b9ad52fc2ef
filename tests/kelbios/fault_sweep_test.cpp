// The request service against every fault of every transfer it makes: each
// transfer in turn fails, stalls, comes up short, times out or finds the card
// unplugged. Each time the call must give a defined BIOS status within a
// bounded (virtual) time, and once the card works again (brought up anew
// after an unplug) the next request is fetched.
#include "bios_test.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using cardsim::FaultKind;
using Words = std::vector<uint32_t>;

const Words kCplD{0x4a000001, 0x01000004, 0x00000500, 0x44332211};
constexpr uint32_t kWaitMs = 1000;

bool defined(_PCIEKEL_STATUS_t s)
{
    switch (s) {
    case PCIEKEL_STATUS_SUCCESS:
    case PCIEKEL_STATUS_CONFIG_FILE_ERROR:
    case PCIEKEL_STATUS_HW_INIT_FAILED:
    case PCIEKEL_STATUS_NOT_SUPPORTED:
    case PCIEKEL_STATUS_REG_WRITE_FAILED:
    case PCIEKEL_STATUS_REG_READ_FAILED:
    case PCIEKEL_STATUS_TIMEOUT:
        return true;
    }
    return false;
}

class BiosFaultSweep : public quortest::BiosTest {
protected:
    void SetUp() override
    {
        BiosTest::SetUp();
        card().settings().linkTrainingMs = 0;
        // A stream of configuration reads long enough to outlast every
        // time-out of the sweep (each unanswered one is given up after
        // 50 ms): one is always on its way.
        std::ofstream script("requests.txt");
        for (int i = 0; i < 40000; ++i) script << "04000001 0000050f 01000010 00000000\n";
        script.close();
        card().settings().sut = "script:requests.txt";
        ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    }

    _PCIEKEL_STATUS_t fetch()
    {
        Words words(4, 0);
        uint32_t length = 0, known = 3, speed = 0;
        return PCIEKELReadConfigRequest(0, kWaitMs, &length, words.data(), &known, &speed);
    }
    static _PCIEKEL_STATUS_t complete() { return PCIEKELWriteConfigCompletion(kCplD.data(), 16, kWaitMs); }

    // Endpoints of the transfers `op` makes on a healthy card, in order.
    std::vector<uint8_t> transfersOf(const std::function<_PCIEKEL_STATUS_t()>& op)
    {
        card().clearTransfers();
        EXPECT_EQ(op(), PCIEKEL_STATUS_SUCCESS);
        std::vector<uint8_t> endpoints;
        for (const auto& t : card().transfers()) endpoints.push_back(t.endpoint);
        return endpoints;
    }
};

TEST_F(BiosFaultSweep, RequestAndCompletionWithEveryTransferFailingInEveryWay)
{
    struct Op {
        const char* name;
        std::function<_PCIEKEL_STATUS_t()> before;  // brings the card to where the call starts
        std::function<_PCIEKEL_STATUS_t()> call;
    };
    const Op ops[] = {
        {"PCIEKELReadConfigRequest", [] { return PCIEKEL_STATUS_SUCCESS; }, [this] { return fetch(); }},
        {"PCIEKELWriteConfigCompletion", [this] { return fetch(); }, [] { return complete(); }},
    };
    const cardsim::Fault kinds[] = {
        {0, 1, FaultKind::Fail},
        {0, 1, FaultKind::Stall},
        {0, 1, FaultKind::Short, 1},
        {0, 1, FaultKind::Delay, 0, UsbEndpoint::kDefaultTimeOutMs + 1},
        {0, 1, FaultKind::Unplug},
    };

    unsigned cases = 0;
    for (const Op& op : ops) {
        ASSERT_EQ(op.before(), PCIEKEL_STATUS_SUCCESS) << op.name;
        const std::vector<uint8_t> endpoints = transfersOf(op.call);
        ASSERT_FALSE(endpoints.empty()) << op.name;
        for (size_t k = 0; k < endpoints.size(); ++k) {
            unsigned nth = 0;
            for (size_t j = 0; j <= k; ++j) nth += endpoints[j] == endpoints[k];
            for (const cardsim::Fault& kind : kinds) {
                SCOPED_TRACE(std::string(op.name) + ", transfer " + std::to_string(k + 1) + ", fault " +
                             std::to_string(static_cast<int>(kind.kind)));
                ASSERT_EQ(op.before(), PCIEKEL_STATUS_SUCCESS);
                cardsim::Fault fault = kind;
                fault.endpoint = endpoints[k];
                fault.nth = nth;
                card().injectFault(fault);

                const uint64_t start = clock_.nowUs();
                EXPECT_TRUE(defined(op.call()));
                // The call's own wait, one transfer's time-out and a reply
                // clearing at most.
                EXPECT_LE(clock_.nowUs() - start, (kWaitMs + UsbEndpoint::kDefaultTimeOutMs + 2000) * 1000ull);

                if (kind.kind == FaultKind::Unplug) {
                    card().setPresent(true);
                    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
                }
                // A completion the card did not send leaves its request to
                // the system under test's own time-out; the next one comes.
                EXPECT_EQ(fetch(), PCIEKEL_STATUS_SUCCESS);
                EXPECT_EQ(complete(), PCIEKEL_STATUS_SUCCESS);
                ++cases;
            }
        }
    }
    EXPECT_GE(cases, 10u);
}

}  // namespace
