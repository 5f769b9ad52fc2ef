// One configuration exchange (PCIEKELReadConfigRequest that finds a request,
// then PCIEKELWriteConfigCompletion) with each of its transfers failing in
// each way, against a checked-in table of what the caller sees: the BIOS
// status and the BIOS log lines the call writes. Every case starts from a
// freshly initialised card and library, so each row stands on its own.
//
// A fault is addressed by its endpoint and the nth transfer on that endpoint
// within the call, which names the same transfer however the transfers of
// different endpoints interleave. What reaches the card under a fault is not
// part of the table.
//
// QUOR_RECORD_FAULTS=FILE writes a new table to FILE instead of comparing.
#include "bios_test.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cardsim::FaultKind;
using Words = std::vector<uint32_t>;

const Words kCplD{0x4a000001, 0x01000004, 0x00000500, 0x44332211};
constexpr uint32_t kWaitMs = 1000;

const char* const kCalls[] = {"PCIEKELReadConfigRequest", "PCIEKELWriteConfigCompletion"};

struct Kind {
    const char* name;
    cardsim::Fault fault;  // endpoint and nth filled in per case
};
const Kind kKinds[] = {
    {"Fail", {0, 1, FaultKind::Fail}},
    {"Stall", {0, 1, FaultKind::Stall}},
    {"Short", {0, 1, FaultKind::Short, 1}},
    {"Delay", {0, 1, FaultKind::Delay, 0, UsbEndpoint::kDefaultTimeOutMs + 1}},
    {"Unplug", {0, 1, FaultKind::Unplug}},
};

const std::map<_PCIEKEL_STATUS_t, std::string> kStatusNames = {
    {PCIEKEL_STATUS_SUCCESS, "SUCCESS"},
    {PCIEKEL_STATUS_CONFIG_FILE_ERROR, "CONFIG_FILE_ERROR"},
    {PCIEKEL_STATUS_HW_INIT_FAILED, "HW_INIT_FAILED"},
    {PCIEKEL_STATUS_NOT_SUPPORTED, "NOT_SUPPORTED"},
    {PCIEKEL_STATUS_REG_WRITE_FAILED, "REG_WRITE_FAILED"},
    {PCIEKEL_STATUS_REG_READ_FAILED, "REG_READ_FAILED"},
    {PCIEKEL_STATUS_TIMEOUT, "TIMEOUT"},
};

std::string statusName(_PCIEKEL_STATUS_t status)
{
    const auto it = kStatusNames.find(status);
    if (it != kStatusNames.end()) return it->second;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
    return text;
}

// What the caller sees of one case.
struct Outcome {
    std::string status;
    std::vector<std::string> lines;
    bool operator==(const Outcome& o) const { return status == o.status && lines == o.lines; }
};

struct Case {
    std::string call;
    unsigned endpoint = 0;
    unsigned nth = 0;
    std::string kind;
    Outcome expected;

    std::string name() const
    {
        char text[128];
        std::snprintf(text, sizeof text, "%s, transfer %u on 0x%02x, %s", call.c_str(), nth, endpoint, kind.c_str());
        return text;
    }
};

// Table lines: "case CALL ENDPOINT(hex) NTH KIND -> STATUS", then one
// "  \"LOG LINE\"" per line the call logged (quoted: lines may end in blanks).
void writeTable(const std::vector<Case>& cases, std::ostream& out)
{
    out << "# One configuration exchange with each transfer failing in each way: the BIOS status and\n"
           "# the BIOS log lines of the call (tests/kelbios/exchange_fault_table_test.cpp).\n"
           "# case CALL ENDPOINT NTH-ON-THAT-ENDPOINT FAULT -> STATUS, then the log lines quoted\n";
    for (const Case& c : cases) {
        char endpoint[8];
        std::snprintf(endpoint, sizeof endpoint, "%02x", c.endpoint);
        out << "case " << c.call << ' ' << endpoint << ' ' << c.nth << ' ' << c.kind << " -> " << c.expected.status
            << '\n';
        for (const std::string& line : c.expected.lines) out << "  \"" << line << "\"\n";
    }
}

bool readTable(const std::string& path, std::vector<Case>& cases)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("case ", 0) == 0) {
            std::istringstream fields(line.substr(5));
            Case c;
            std::string arrow;
            fields >> c.call >> std::hex >> c.endpoint >> std::dec >> c.nth >> c.kind >> arrow >> c.expected.status;
            if (!fields || arrow != "->") return false;
            cases.push_back(c);
            continue;
        }
        const size_t first = line.find('"'), last = line.rfind('"');
        if (cases.empty() || first == std::string::npos || last == first) return false;
        cases.back().expected.lines.push_back(line.substr(first + 1, last - first - 1));
    }
    return true;
}

class ExchangeFaultTable : public quortest::BiosTest {
protected:
    void SetUp() override
    {
        BiosTest::SetUp();
        card().settings().linkTrainingMs = 0;
        // Configuration reads, more than any case takes: one that waits
        // unanswered is given up after 50 ms and the next one comes.
        std::ofstream script("requests.txt");
        for (int i = 0; i < 1000; ++i) script << "04000001 0000050f 01000010 00000000\n";
        script.close();
        card().settings().sut = "script:requests.txt";
        ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    }

    // A fresh card and library, as at the start of a test.
    void restart()
    {
        TearDown();
        SetUp();
    }

    static _PCIEKEL_STATUS_t fetch()
    {
        Words words(4, 0);
        uint32_t length = 0, known = 3, speed = 0;
        return PCIEKELReadConfigRequest(0, kWaitMs, &length, words.data(), &known, &speed);
    }
    static _PCIEKEL_STATUS_t complete() { return PCIEKELWriteConfigCompletion(kCplD.data(), 16, kWaitMs); }
    static _PCIEKEL_STATUS_t call(const std::string& name) { return name == kCalls[0] ? fetch() : complete(); }

    // Brings the card to where `name` starts: for the completion, a request
    // fetched.
    static bool prepare(const std::string& name) { return name == kCalls[0] || fetch() == PCIEKEL_STATUS_SUCCESS; }

    std::vector<std::string> logLinesFrom(size_t offset) const
    {
        std::vector<std::string> lines;
        std::istringstream text(logText().substr(offset));
        std::string line;
        while (std::getline(text, line)) lines.push_back(line);
        return lines;
    }

    Outcome run(const Case& c)
    {
        if (!prepare(c.call)) return {"(the call could not be reached)", {}};
        const Kind* kind = nullptr;
        for (const Kind& k : kKinds)
            if (c.kind == k.name) kind = &k;
        if (!kind) return {"(unknown fault " + c.kind + ")", {}};
        cardsim::Fault fault = kind->fault;
        fault.endpoint = static_cast<uint8_t>(c.endpoint);
        fault.nth = c.nth;
        card().injectFault(fault);
        const size_t offset = logText().size();
        const _PCIEKEL_STATUS_t status = call(c.call);
        return {statusName(status), logLinesFrom(offset)};
    }

    // The cases of today's exchange: each transfer a healthy call makes,
    // named by endpoint and its number there, with each fault.
    std::vector<Case> casesOfAHealthyExchange()
    {
        std::vector<Case> cases;
        for (const char* name : kCalls) {
            restart();
            EXPECT_TRUE(prepare(name)) << name;
            card().clearTransfers();
            EXPECT_EQ(call(name), PCIEKEL_STATUS_SUCCESS) << name;
            std::map<unsigned, unsigned> seen;
            for (const auto& t : card().transfers()) {
                const unsigned nth = ++seen[t.endpoint];
                for (const Kind& k : kKinds) cases.push_back({name, t.endpoint, nth, k.name, {}});
            }
        }
        return cases;
    }
};

std::string describe(const Outcome& o)
{
    std::string text = o.status + "\n";
    for (const std::string& line : o.lines) text += "  \"" + line + "\"\n";
    return text;
}

TEST_F(ExchangeFaultTable, EveryTransferOfAnExchangeFailingInEveryWayGivesTheRecordedStatusAndLogLines)
{
    std::vector<Case> cases;
    if (const char* path = std::getenv("QUOR_RECORD_FAULTS")) {
        cases = casesOfAHealthyExchange();
        for (Case& c : cases) {
            restart();
            c.expected = run(c);
        }
        std::ofstream out(path);
        writeTable(cases, out);
        ASSERT_TRUE(out.good()) << path;
        GTEST_SKIP() << "recorded " << cases.size() << " cases into " << path;
    }
    ASSERT_TRUE(readTable(FAULT_TABLE, cases)) << FAULT_TABLE;

    // Every transfer of a healthy exchange has its row for every fault.
    std::vector<std::string> names;
    for (const Case& c : cases) names.push_back(c.name());
    for (const Case& c : casesOfAHealthyExchange())
        EXPECT_NE(std::find(names.begin(), names.end(), c.name()), names.end()) << "no row for " << c.name();

    for (const Case& c : cases) {
        restart();
        const Outcome now = run(c);
        EXPECT_TRUE(now == c.expected) << c.name() << ":\nrecorded " << describe(c.expected) << "now " << describe(now);
    }
}

}  // namespace
