// The wire of the demo's enumeration: the simulated system under test
// enumerates the Intel 82576 of the test data through the card, served as
// kel-endpoint serves it (the same register model, the same BIOS calls and
// arguments), and the command stream on 0x04 and the reply stream on 0x82 of
// its request phase must be byte for byte the recorded ones.
//
// The request phase is every transfer from the start of the first
// PCIEKELReadConfigRequest to the end of the PCIEKELWriteConfigCompletion
// that answers the last request (the 1,067th). The bring-up before it and the
// idle polls after it (whose number follows the idle time) are not part of it.
// Each stream is the bytes of its endpoint's transfers in order, joined:
// where one transfer ends and the next starts is not part of it, so a reply
// read in one transfer or in several is the same stream.
//
// The record holds the length and SHA-256 of each stream and, per exchange
// (one PCIEKELReadConfigRequest and its completion), the request and a short
// digest of each endpoint's bytes, so that a difference is named by the
// exchange where the streams part. It was taken from the library as it
// serves one register access at a time, and stays as it is: a change that
// makes this test fail changes what the card sees.
//
// QUOR_RECORD_WIRE=FILE writes a new record to FILE instead of comparing.
#include "bios_test.h"
#include "config_space.h"
#include "emulated_function.h"
#include "link_status.h"
#include "register_model.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kRequests = 1067;
// kel-endpoint's own values as scripts/demo.sh runs it: --timeout (its
// default) for the bring-up and each completion, --idle 1000 cut into 40 ms
// slices for the wait for a request.
constexpr uint32_t kTimeoutMs = 10000;
constexpr uint32_t kIdleMs = 1000;
constexpr uint32_t kWaitSliceMs = 40;
constexpr uint8_t kCommands = 0x04;
constexpr uint8_t kReplies = 0x82;

std::string hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string sha256(const std::vector<uint8_t>& bytes)
{
    std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr);
    return hex(md.data(), size);
}

std::string shortDigest(const std::vector<uint8_t>& bytes) { return sha256(bytes).substr(0, 16); }

struct Exchange {
    std::string request;  // the four request words as the BIOS returned them
    std::vector<uint8_t> commands;
    std::vector<uint8_t> replies;
};

// One exchange of the record, or of this run summarised the same way.
struct ExchangeRecord {
    std::string request;
    size_t commandBytes = 0;
    std::string commandDigest;
    size_t replyBytes = 0;
    std::string replyDigest;
};

struct StreamRecord {
    size_t bytes = 0;
    std::string digest;
};

struct WireRecord {
    StreamRecord commands;
    StreamRecord replies;
    std::vector<ExchangeRecord> exchanges;
};

WireRecord summarise(const std::vector<Exchange>& exchanges)
{
    WireRecord r;
    std::vector<uint8_t> commands, replies;
    for (const Exchange& e : exchanges) {
        commands.insert(commands.end(), e.commands.begin(), e.commands.end());
        replies.insert(replies.end(), e.replies.begin(), e.replies.end());
        r.exchanges.push_back(
            {e.request, e.commands.size(), shortDigest(e.commands), e.replies.size(), shortDigest(e.replies)});
    }
    r.commands = {commands.size(), sha256(commands)};
    r.replies = {replies.size(), sha256(replies)};
    return r;
}

void write(const WireRecord& r, std::ostream& out)
{
    out << "# The request phase of the 82576 enumeration of scripts/demo.sh on the simulated card\n"
           "# (tests/kelbios/request_phase_wire_test.cpp).\n"
           "# stream ENDPOINT BYTES SHA-256\n"
        << "stream 04 " << r.commands.bytes << ' ' << r.commands.digest << '\n'
        << "stream 82 " << r.replies.bytes << ' ' << r.replies.digest << '\n'
        << "# exchange N REQUEST(4 words) | 0x04 BYTES SHA-256(first 8) | 0x82 BYTES SHA-256(first 8)\n";
    for (size_t i = 0; i < r.exchanges.size(); ++i) {
        const ExchangeRecord& e = r.exchanges[i];
        out << "exchange " << i + 1 << ' ' << e.request << " | " << e.commandBytes << ' ' << e.commandDigest << " | "
            << e.replyBytes << ' ' << e.replyDigest << '\n';
    }
}

bool read(const std::string& path, WireRecord& r)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "stream") {
            std::string endpoint;
            StreamRecord s;
            fields >> endpoint >> s.bytes >> s.digest;
            (endpoint == "04" ? r.commands : r.replies) = s;
        } else if (kind == "exchange") {
            ExchangeRecord e;
            std::string number, w0, w1, w2, w3, bar;
            fields >> number >> w0 >> w1 >> w2 >> w3 >> bar >> e.commandBytes >> e.commandDigest >> bar >>
                e.replyBytes >> e.replyDigest;
            e.request = w0 + ' ' + w1 + ' ' + w2 + ' ' + w3;
            r.exchanges.push_back(e);
        }
        if (!fields) return false;
    }
    return true;
}

// Where this run's `endpoint` stream first parts from the record's, for
// the failure message.
std::string whereTheyPart(const WireRecord& recorded, const std::vector<Exchange>& now, uint8_t endpoint)
{
    const WireRecord summary = summarise(now);
    for (size_t i = 0; i < recorded.exchanges.size() && i < now.size(); ++i) {
        const ExchangeRecord& was = recorded.exchanges[i];
        const ExchangeRecord& is = summary.exchanges[i];
        const bool commands = endpoint == kCommands;
        const size_t wasBytes = commands ? was.commandBytes : was.replyBytes;
        const size_t isBytes = commands ? is.commandBytes : is.replyBytes;
        const std::string& wasDigest = commands ? was.commandDigest : was.replyDigest;
        const std::string& isDigest = commands ? is.commandDigest : is.replyDigest;
        if (wasBytes == isBytes && wasDigest == isDigest) continue;
        const std::vector<uint8_t>& bytes = commands ? now[i].commands : now[i].replies;
        std::ostringstream m;
        m << "the streams part in exchange " << i + 1 << " (recorded request " << was.request << ", now "
          << is.request << "): recorded " << wasBytes << " bytes, digest " << wasDigest << "; now " << isBytes
          << " bytes, digest " << isDigest << ": " << hex(bytes.data(), bytes.size());
        return m.str();
    }
    std::ostringstream m;
    m << "every exchange of the record matches; recorded " << recorded.exchanges.size() << " exchanges, now "
      << now.size();
    return m.str();
}

class RequestPhaseWire : public quortest::BiosTest {
protected:
    // The card's transfers since the last call, split by endpoint, appended
    // to `e`; each call starts a new record.
    void take(Exchange& e)
    {
        for (const auto& t : card().transfers()) {
            if (t.endpoint == kCommands) e.commands.insert(e.commands.end(), t.data.begin(), t.data.end());
            if (t.endpoint == kReplies) e.replies.insert(e.replies.end(), t.data.begin(), t.data.end());
        }
        card().clearTransfers();
    }
};

TEST_F(RequestPhaseWire, DemoEnumerationOf82576IsTheRecordedStreamsOnBothEndpoints)
{
    kelendpoint::LoadedSpace space;
    std::string error;
    ASSERT_TRUE(kelendpoint::loadSpaceFile(std::string(PCI_CONFIG_DIR) + "/02-nic-intel-82576.dump", space, error))
        << error;
    ASSERT_EQ(init(kTimeoutMs), PCIEKEL_STATUS_SUCCESS);
    uint32_t trainedSpeed = 0, trainedWidth = 0;
    ASSERT_EQ(PCIEKELGetTrainedLink(&trainedSpeed, &trainedWidth), PCIEKEL_STATUS_SUCCESS);
    kelendpoint::presentTrainedLink(space.bytes, trainedSpeed, trainedWidth);
    kelendpoint::EmulatedFunction function{kelendpoint::RegisterModel(space.bytes)};

    card().clearTransfers();
    std::vector<Exchange> exchanges;
    uint32_t speed = linkSpeed;
    for (;;) {
        Exchange e;
        uint32_t words[4] = {};
        uint32_t length = 0;
        _PCIEKEL_STATUS_t read = PCIEKEL_STATUS_TIMEOUT;
        for (uint32_t waited = 0; waited < kIdleMs; waited += kWaitSliceMs) {
            read = PCIEKELReadConfigRequest(0, kWaitSliceMs, &length, words, &speed, &speed);
            if (read != PCIEKEL_STATUS_TIMEOUT) break;
        }
        if (read == PCIEKEL_STATUS_TIMEOUT) break;
        ASSERT_EQ(read, PCIEKEL_STATUS_SUCCESS) << "request " << exchanges.size() + 1;
        char request[40];
        std::snprintf(request, sizeof request, "%08x %08x %08x %08x", words[0], words[1], words[2], words[3]);
        e.request = request;
        const kelendpoint::tlp::Completion completion = function.answer(words, length);
        ASSERT_EQ(PCIEKELWriteConfigCompletion(completion.words.data(), completion.byteLength, kTimeoutMs),
                  PCIEKEL_STATUS_SUCCESS)
            << "completion " << exchanges.size() + 1;
        take(e);
        exchanges.push_back(std::move(e));
    }
    ASSERT_EQ(exchanges.size(), kRequests);
    const cardsim::SutStatus sut = card().systemUnderTest();
    EXPECT_TRUE(sut.done);
    EXPECT_EQ(sut.wrongCompletions, 0u);
    EXPECT_EQ(sut.timeouts, 0u);

    const WireRecord now = summarise(exchanges);
    if (const char* path = std::getenv("QUOR_RECORD_WIRE")) {
        std::ofstream out(path);
        write(now, out);
        ASSERT_TRUE(out.good()) << path;
        GTEST_SKIP() << "recorded into " << path;
    }
    WireRecord recorded;
    ASSERT_TRUE(read(WIRE_RECORD, recorded)) << WIRE_RECORD;
    EXPECT_EQ(recorded.exchanges.size(), kRequests);
    EXPECT_TRUE(now.commands.bytes == recorded.commands.bytes && now.commands.digest == recorded.commands.digest)
        << "command stream on 0x04: " << whereTheyPart(recorded, exchanges, kCommands);
    EXPECT_TRUE(now.replies.bytes == recorded.replies.bytes && now.replies.digest == recorded.replies.digest)
        << "reply stream on 0x82: " << whereTheyPart(recorded, exchanges, kReplies);
}

}  // namespace
