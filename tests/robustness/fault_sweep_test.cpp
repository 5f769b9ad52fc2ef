// Every public card operation against every fault of every transfer it makes:
// each transfer in turn fails, stalls, comes up short, times out or finds the
// card unplugged. Each time the operation must give a defined card error
// code, end within a bounded (virtual) time, and the next operation on a
// working card must succeed. A new operation is one row of kOperations.
#include "sim_card_test.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using cardsim::FaultKind;

namespace {

using Operation = std::function<int32_t(quortest::TestDevice&)>;

struct Row {
    const char* name;
    Operation run;
};

const Row kOperations[] = {
    {"readFpga", [](quortest::TestDevice& d) { uint32_t v[2]; return d.readFpga(v, 2, 0x10, 0); }},
    {"writeFpga", [](quortest::TestDevice& d) { const uint32_t v[2] = {1, 2}; return d.writeFpga(v, 2, 0x10, 0); }},
    {"readDataByte", [](quortest::TestDevice& d) { uint8_t b; return d.readDataByte(&b, 1, 0x30); }},
    {"writeDataByte", [](quortest::TestDevice& d) { uint8_t b = 1; return d.writeDataByte(&b, 1, 0x30); }},
    {"readXDataByte", [](quortest::TestDevice& d) { uint8_t b; return d.readXDataByte(&b, 1, 0x3000); }},
    {"writeXDataByte", [](quortest::TestDevice& d) { uint8_t b = 1; return d.writeXDataByte(&b, 1, 0x3000); }},
    {"readSFRData", [](quortest::TestDevice& d) { uint8_t b[10]; return d.readSFRData(b, 10); }},
    {"writeSFRData", [](quortest::TestDevice& d) { uint8_t b[10] = {}; return d.writeSFRData(b, 10); }},
    {"readFpgaDonePin", [](quortest::TestDevice& d) { uint8_t b; return d.readFpgaDonePin(&b, 1); }},
    {"isTarnwing", [](quortest::TestDevice& d) { uint8_t b; return d.isTarnwing(&b, 1); }},
    {"writeDisplay", [](quortest::TestDevice& d) { return d.writeDisplay("Test", 4); }},
    {"writeI2C", [](quortest::TestDevice& d) { uint8_t b[3] = {0x44, 1, 0}; return d.writeI2C(b, 3, 0x12); }},
    {"readI2C", [](quortest::TestDevice& d) { uint8_t b[2]; return d.readI2C(b, 2, 0x12); }},
    {"writeReadI2C", [](quortest::TestDevice& d) { uint8_t b[2]; return d.writeReadI2C(b, 2, 0x44, 0x12); }},
    {"readBoardRev", [](quortest::TestDevice& d) { uint8_t b; return d.readBoardRev(&b, 1); }},
    {"writeRefClocks", [](quortest::TestDevice& d) { return d.writeRefClocks(1); }},
    {"readEEProm", [](quortest::TestDevice& d) { uint8_t b[8]; return d.readEEProm(b, 8, 0x100); }},
    {"progEEProm", [](quortest::TestDevice& d) { uint8_t b[8] = {1, 2}; return d.progEEProm(b, 8, 0x100); }},
    {"readSerialNo", [](quortest::TestDevice& d) { uint8_t b[16]; return d.readSerialNo(b, 16); }},
    {"writeCpld", [](quortest::TestDevice& d) { return d.writeCpld(0x0105); }},
    {"readCpld", [](quortest::TestDevice& d) { uint8_t b[4]; return d.readCpld(b, 4); }},
    {"readIdCodes", [](quortest::TestDevice& d) { uint8_t b[64]; return d.readIdCodes(b, 4); }},
    {"readFlash", [](quortest::TestDevice& d) { uint8_t b[16]; return d.readFlash(b, 16, 0x4000); }},
    {"readFirmwareVersion", [](quortest::TestDevice& d) { uint8_t b[4]; return d.readFirmwareVersion(b, 4); }},
    {"runFirmware", [](quortest::TestDevice& d) {
         static const char kProgram[] = ":0300000002000FEC\n:00000001FF\n";
         return d.runFirmware(reinterpret_cast<const uint8_t*>(kProgram), sizeof kProgram - 1);
     }},
    // A stream far too short to configure: it ends in 6 on a healthy card too.
    {"progOneFpga", [](quortest::TestDevice& d) {
         const std::vector<uint8_t> image(1500, 0x5A);
         return d.progOneFpga(image.data(), static_cast<uint32_t>(image.size()));
     }},
};

struct Kind {
    const char* name;
    cardsim::Fault fault;  // endpoint and nth are filled in per transfer
};

const Kind kFaults[] = {
    {"failed", {0, 1, FaultKind::Fail}},
    {"stalled", {0, 1, FaultKind::Stall}},
    {"short", {0, 1, FaultKind::Short, 1}},
    {"timed out", {0, 1, FaultKind::Delay, 0, UsbEndpoint::kDefaultTimeOutMs + 1}},
    {"unplugged", {0, 1, FaultKind::Unplug}},
};

// Codes a card operation may give: the table of card error codes.
bool defined(int32_t code)
{
    return code == 0 || code == 1 || code == 2 || (code >= 4 && code <= 12);
}

class FaultSweep : public quortest::SimCardTest {
protected:
    // Endpoints of the transfers `op` makes on a healthy card, in order.
    std::vector<uint8_t> transfersOf(const Row& op, uint64_t& tookUs, int32_t& code)
    {
        fresh();
        quortest::TestDevice device;
        EXPECT_TRUE(device.open(0));
        card().clearTransfers();
        const uint64_t start = clock_.nowUs();
        code = op.run(device);
        tookUs = clock_.nowUs() - start;
        std::vector<uint8_t> endpoints;
        for (const auto& t : card().transfers()) endpoints.push_back(t.endpoint);
        return endpoints;
    }
    void fresh()
    {
        card().powerCycle();
        card().setRecording(true);
        card().setFpgaConfigured(true);
    }
};

TEST_F(FaultSweep, EveryTransferOfEveryOperationFailingInEveryWay)
{
    unsigned cases = 0;
    for (const Row& op : kOperations) {
        uint64_t cleanUs = 0;
        int32_t cleanCode = -1;
        const std::vector<uint8_t> endpoints = transfersOf(op, cleanUs, cleanCode);
        ASSERT_FALSE(endpoints.empty()) << op.name;
        for (size_t k = 0; k < endpoints.size(); ++k) {
            unsigned nth = 0;
            for (size_t j = 0; j <= k; ++j) nth += endpoints[j] == endpoints[k];
            for (const Kind& kind : kFaults) {
                SCOPED_TRACE(std::string(op.name) + ", transfer " + std::to_string(k + 1) + " " + kind.name);
                fresh();
                quortest::TestDevice device;
                ASSERT_TRUE(device.open(0));
                cardsim::Fault fault = kind.fault;
                fault.endpoint = endpoints[k];
                fault.nth = nth;
                card().injectFault(fault);

                const uint64_t start = clock_.nowUs();
                const int32_t code = op.run(device);
                const uint64_t tookUs = clock_.nowUs() - start;
                EXPECT_TRUE(defined(code)) << code;
                // At most one transfer waits out its time-out, plus one quiet
                // wait of a reply clearing.
                EXPECT_LE(tookUs, cleanUs + (UsbEndpoint::kDefaultTimeOutMs + 1000) * 1000ull);

                // The card back in working order: the next operations work.
                if (kind.fault.kind == FaultKind::Unplug) {
                    card().setPresent(true);
                    ASSERT_TRUE(device.open(0));
                }
                EXPECT_EQ(op.run(device), cleanCode);
                card().setFpgaRegister(0x44, 0x4444);
                uint32_t value = 0;
                EXPECT_EQ(device.readFpga(&value, 1, 0x44, 0), 0);
                EXPECT_EQ(value, 0x4444u);
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, 100u);
}

}  // namespace
