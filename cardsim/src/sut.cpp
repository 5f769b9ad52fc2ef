#include "sut.h"

#include "sut_replay.h"
#include "sut_tlp.h"

#include "platform/clock.h"
#include "sim_clock.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

namespace cardsim {

namespace {

constexpr const char* kScriptPrefix = "script:";
constexpr const char* kReplayPrefix = "replay:";

// Eight lower-case hex digits a word, a space between: the report's words.
// By hand, as the report takes a line for every request and snprintf made
// the simulated system under test the costliest part of an exchange.
std::string hexWords(const uint32_t* words, size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(count ? count * 9 - 1 : 0, ' ');
    for (size_t i = 0; i < count; ++i)
        for (int d = 0; d < 8; ++d) out[i * 9 + d] = kDigits[(words[i] >> (28 - 4 * d)) & 0xF];
    return out;
}

// The C locale's white space, without a call per character.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One hex word of a script line, the whole field: what strtoul(.., 16) takes
// (an optional '+' and 0x), no sign, at most 32 bits. By hand for the same
// reason as hexWords: a line a request.
bool parseHexWord(const char* first, const char* last, uint32_t& value)
{
    if (first != last && *first == '+') ++first;
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) first += 2;
    if (first == last) return false;
    const std::from_chars_result r = std::from_chars(first, last, value, 16);
    return r.ec == std::errc() && r.ptr == last;
}

// ---------------------------------------------------------------------------
// "enumerate": what platform firmware and an OS do with a new function —
// identify it, size its BARs and ROM, touch its Command register, walk its
// capabilities, then read the whole space.

class Enumerator final : public SystemUnderTest {
public:
    explicit Enumerator(const SimSettings& s) : SystemUnderTest(s, "enumerate") { queue_.push_back(read(Step::Id, kVendorId)); }

private:
    enum class Step { Id, Class, HeaderType, CommandStatus, BarOriginal, BarOriginalHigh, Sizing, RomOriginal,
                      CapPointer, Cap, ExtCap, Dump };
    enum class Phase { Identify, Bars, Rom, Command, Caps, ExtCaps, Dump, Done };
    struct Access {
        Step step;
        bool write;
        uint16_t offset;
        uint8_t firstBe;
        uint32_t value;  // writes: the register value (little-endian)
    };

    static constexpr uint16_t kVendorId = 0x00, kCommand = 0x04, kClass = 0x08, kHeaderType = 0x0C;
    static constexpr uint16_t kFirstBar = 0x10, kRom0 = 0x30, kRom1 = 0x38;
    static constexpr uint16_t kCapPointer = 0x34, kCardBusCapPointer = 0x14;
    static constexpr uint16_t kFirstCap = 0x40, kFirstExtCap = 0x100;
    static constexpr uint32_t kStatusCapList = 1u << 20;     // Status bit 4 in the Command/Status dword
    static constexpr uint32_t kCommandEnables = 0x0007;      // I/O, memory, bus master
    static constexpr uint8_t kLowHalfBe = 0x3;
    static constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
    static constexpr uint32_t kRomSizing = 0xFFFFFFFEu;      // the enable bit stays clear
    static constexpr uint8_t kPcieCapId = 0x10;
    static constexpr size_t kBaseSpace = 256, kExtendedSpace = 4096;

    static Access read(Step s, uint16_t offset) { return {s, false, offset, 0xF, 0}; }
    static Access write(uint16_t offset, uint32_t value, uint8_t be = 0xF)
    {
        return {Step::Sizing, true, offset, be, value};
    }

    unsigned barCount() const
    {
        switch (headerType_) {
        case 0: return 6;
        case 1: return 2;
        case 2: return 1;
        default: return 0;
        }
    }
    uint16_t romOffset() const { return headerType_ == 0 ? kRom0 : headerType_ == 1 ? kRom1 : 0; }

    bool nextRequest(std::vector<uint32_t>& words) override
    {
        while (queue_.empty() && phase_ != Phase::Done) plan();
        if (queue_.empty()) return false;
        current_ = queue_.front();
        queue_.pop_front();
        tlp::ConfigRequest r;
        r.write = current_.write;
        r.requesterId = kRequesterId;
        r.tag = tag_++;
        r.targetId = kTargetId;
        r.offset = current_.offset;
        r.firstBe = current_.firstBe;
        r.data = tlp::swapBytes(current_.value);
        currentTag_ = r.tag;
        const auto w = tlp::encodeRequest(r);
        words.assign(w.begin(), w.begin() + (r.write ? tlp::kRequestWords : tlp::kHeaderWords));
        return true;
    }

    // The next phase's first accesses, once the queue has run dry.
    void plan()
    {
        switch (phase_) {
        case Phase::Identify:
            phase_ = Phase::Done;  // only reached when identification failed
            break;
        case Phase::Bars:
            if (barIndex_ < barCount()) queue_.push_back(read(Step::BarOriginal, barOffset(barIndex_)));
            else phase_ = Phase::Rom;
            break;
        case Phase::Rom:
            phase_ = Phase::Command;
            if (romOffset()) queue_.push_back(read(Step::RomOriginal, romOffset()));
            break;
        case Phase::Command:
            phase_ = Phase::Caps;
            if (commandOk_) {
                const uint32_t command = commandStatus_ & 0xFFFF;
                queue_.push_back(write(kCommand, command | kCommandEnables, kLowHalfBe));
                queue_.push_back(write(kCommand, command, kLowHalfBe));
            }
            break;
        case Phase::Caps:
            phase_ = Phase::ExtCaps;
            if (commandOk_ && (commandStatus_ & kStatusCapList))
                queue_.push_back(read(Step::CapPointer, headerType_ == 2 ? kCardBusCapPointer : kCapPointer));
            break;
        case Phase::ExtCaps:
            phase_ = Phase::Dump;
            if (pcie_) queue_.push_back(read(Step::ExtCap, kFirstExtCap));
            break;
        case Phase::Dump:
            if (space_.empty()) space_.assign(extended_ ? kExtendedSpace : kBaseSpace, 0xFF);
            if (dumpOffset_ < space_.size()) {
                queue_.push_back(read(Step::Dump, static_cast<uint16_t>(dumpOffset_)));
                dumpOffset_ += 4;
            } else {
                phase_ = Phase::Done;
            }
            break;
        case Phase::Done:
            break;
        }
    }

    static uint16_t barOffset(unsigned i) { return static_cast<uint16_t>(kFirstBar + 4 * i); }

    enum class Answer { Good, Refused, Wrong };

    // Every access is valid and must succeed, except that a function with
    // only 256 bytes may refuse (Unsupported Request) one beyond them.
    Answer judge(const std::vector<uint32_t>& words) const
    {
        tlp::Completion c;
        if (!tlp::decodeCompletion(words, c)) return Answer::Wrong;
        if (c.tag != currentTag_ || c.requesterId != kRequesterId || c.completerId != kTargetId) return Answer::Wrong;
        if (c.status != tlp::kStatusSuccess) {
            const bool refusable = current_.offset >= kFirstExtCap && c.status == tlp::kStatusUnsupported;
            return refusable && c.fmtType == tlp::kCpl ? Answer::Refused : Answer::Wrong;
        }
        if (current_.write) return c.fmtType == tlp::kCpl ? Answer::Good : Answer::Wrong;
        // Only completions of memory reads carry a lower address.
        const bool good =
            c.fmtType == tlp::kCplD && c.length == 1 && c.hasDataWord && c.byteCount == 4 && c.lowerAddress == 0;
        return good ? Answer::Good : Answer::Wrong;
    }

    void answered(const std::vector<uint32_t>* completion) override
    {
        if (!completion && current_.step == Step::Id) {
            queue_.push_front(current_);  // not ready yet: firmware keeps asking
            return;
        }
        const Answer a = completion ? judge(*completion) : Answer::Refused;
        if (a == Answer::Wrong) ++wrong_;
        uint32_t value = kAllOnes;  // what a failed read returns
        if (a == Answer::Good && !current_.write) value = tlp::swapBytes((*completion)[tlp::kHeaderWords]);
        handle(a == Answer::Good, value);
    }

    void handle(bool ok, uint32_t value)
    {
        const uint16_t at = current_.offset;
        switch (current_.step) {
        case Step::Id:
            if (!ok || (value & 0xFFFF) == 0xFFFF) {
                space_.assign(kBaseSpace, 0xFF);  // no function there
                phase_ = Phase::Done;
                return;
            }
            queue_.push_back(read(Step::Class, kClass));
            queue_.push_back(read(Step::HeaderType, kHeaderType));
            queue_.push_back(read(Step::CommandStatus, kCommand));
            phase_ = Phase::Bars;
            break;
        case Step::HeaderType:
            headerType_ = ok ? (value >> 16) & 0x7F : 0xFF;
            break;
        case Step::CommandStatus:
            commandOk_ = ok;
            commandStatus_ = value;
            break;
        case Step::BarOriginal: {
            constexpr uint32_t kIoSpace = 0x1, kTypeMask = 0x6, kType64 = 0x4;
            const bool wide = ok && !(value & kIoSpace) && (value & kTypeMask) == kType64 && barIndex_ + 1 < barCount();
            if (wide) {
                lowOriginal_ = value;
                queue_.push_back(read(Step::BarOriginalHigh, static_cast<uint16_t>(at + 4)));
            } else if (ok) {
                size(at, value, kAllOnes);
                ++barIndex_;
            } else {
                ++barIndex_;
            }
            break;
        }
        case Step::BarOriginalHigh: {
            const uint16_t low = static_cast<uint16_t>(at - 4);
            if (ok) {
                queue_.push_back(write(low, kAllOnes));
                queue_.push_back(write(at, kAllOnes));
                queue_.push_back(read(Step::Sizing, low));
                queue_.push_back(read(Step::Sizing, at));
                queue_.push_back(write(low, lowOriginal_));
                queue_.push_back(write(at, value));
            } else {
                size(low, lowOriginal_, kAllOnes);
            }
            barIndex_ += 2;
            break;
        }
        case Step::RomOriginal:
            if (ok) size(at, value, kRomSizing);
            break;
        case Step::CapPointer: {
            const uint16_t first = value & 0xFC;
            if (ok && first >= kFirstCap) follow(first);
            break;
        }
        case Step::Cap:
            if (!ok) break;
            if ((value & 0xFF) == kPcieCapId) pcie_ = true;
            if (((value >> 8) & 0xFC) >= kFirstCap) follow(static_cast<uint16_t>((value >> 8) & 0xFC));
            break;
        case Step::ExtCap: {
            if (!ok || value == 0 || value == kAllOnes) break;
            extended_ = true;
            const uint16_t next = static_cast<uint16_t>((value >> 20) & 0xFFC);
            if (next >= kFirstExtCap && !seenExt_[next / 4]) {
                seenExt_[next / 4] = true;
                queue_.push_back(read(Step::ExtCap, next));
            }
            break;
        }
        case Step::Dump:
            for (unsigned i = 0; i < 4; ++i) space_[at + i] = static_cast<uint8_t>(value >> (8 * i));
            break;
        case Step::Class:
        case Step::Sizing:
            break;
        }
    }

    // All ones (or the ROM's sizing value), read back, restore.
    void size(uint16_t at, uint32_t original, uint32_t probe)
    {
        queue_.push_back(write(at, probe));
        queue_.push_back(read(Step::Sizing, at));
        queue_.push_back(write(at, original));
    }

    void follow(uint16_t at)
    {
        if (seenCap_[at / 4]) return;  // a loop in the list
        seenCap_[at / 4] = true;
        queue_.push_back(read(Step::Cap, at));
    }

    void unexpected() override { ++wrong_; }

    std::string report() const override
    {
        std::string out;
        char buf[80];
        std::snprintf(buf, sizeof buf, "%02x:%02x.%x Class %02x%02x: Device %02x%02x:%02x%02x", kTargetId >> 8,
                      (kTargetId >> 3) & 0x1F, kTargetId & 0x7, space_[0x0B], space_[0x0A], space_[1], space_[0],
                      space_[3], space_[2]);
        out += buf;
        if (space_[0x08]) {
            std::snprintf(buf, sizeof buf, " (rev %02x)", space_[0x08]);
            out += buf;
        }
        out += '\n';
        for (size_t row = 0; row < space_.size(); row += 16) {
            std::snprintf(buf, sizeof buf, row < 0x100 ? "%02zx:" : "%03zx:", row);
            out += buf;
            for (size_t i = 0; i < 16; ++i) {
                std::snprintf(buf, sizeof buf, " %02x", space_[row + i]);
                out += buf;
            }
            out += '\n';
        }
        std::snprintf(buf, sizeof buf, "\nwrong completions: %u\n", wrong_);
        return out + buf;
    }

    void fill(SutStatus& s) const override
    {
        s.wrongCompletions = wrong_;
        if (s.done) s.configSpace = space_;
    }

    std::deque<Access> queue_;
    Access current_{};
    uint8_t tag_ = 0;
    uint8_t currentTag_ = 0;
    Phase phase_ = Phase::Identify;
    unsigned headerType_ = 0xFF;
    bool commandOk_ = false;
    uint32_t commandStatus_ = 0;
    unsigned barIndex_ = 0;
    uint32_t lowOriginal_ = 0;
    std::bitset<64> seenCap_;
    std::bitset<1024> seenExt_;
    bool pcie_ = false;
    bool extended_ = false;
    size_t dumpOffset_ = 0;
    std::vector<uint8_t> space_;
    unsigned wrong_ = 0;
};

// ---------------------------------------------------------------------------
// "script:FILE": the requests of a file, in order. The file is read as it is
// played and the report written as it goes, so a script of any length costs
// the same memory: one line of each, and the counts.

class ScriptPlayer final : public SystemUnderTest {
public:
    ScriptPlayer(const SimSettings& s, std::string path)
        : SystemUnderTest(s, "script"), path_(std::move(path)), reportPath_(s.sutReport)
    {
    }
    ~ScriptPlayer() override { closeReport(); }

private:
    bool nextRequest(std::vector<uint32_t>& words) override
    {
        if (!opened_) {
            opened_ = true;
            script_.open(path_);
            if (!script_) note("# cannot read " + path_);
        }
        std::string text;
        while (script_ && std::getline(script_, text)) {
            ++lineNumber_;
            // Whitespace-separated fields, read in place: a line per request.
            const char* at = text.c_str();
            auto nextField = [&at](const char*& start) {
                while (*at && isSpace(*at)) ++at;
                start = at;
                while (*at && !isSpace(*at)) ++at;
                return at != start;
            };
            const char* field = nullptr;
            if (!nextField(field) || *field == '#') continue;
            words.clear();
            bool good = true;
            do {
                uint32_t v = 0;
                good = parseHexWord(field, at, v);
                words.push_back(v);
            } while (good && nextField(field));
            if (!good || words.size() < tlp::kHeaderWords || words.size() > tlp::kRequestWords) {
                note("# line " + std::to_string(lineNumber_) + " not understood: " + text);
                continue;
            }
            words.resize(tlp::kRequestWords, 0);
            current_ = words;
            return true;
        }
        return false;
    }

    void answered(const std::vector<uint32_t>* completion) override
    {
        std::string line = hexWords(current_.data(), current_.size()) + " -> ";
        if (!completion) line += "timeout";
        else if (completion->empty()) line += "empty";
        else line += hexWords(completion->data(), completion->size());
        note(line);
    }

    // One line of the report, written now (buffered; the file is complete
    // once the script is done, or at the latest when the process exits).
    // Without a report file only the latest lines are kept, for
    // SutStatus::report.
    void note(const std::string& line)
    {
        if (reportPath_.empty()) {
            if (tail_.size() == kKeptLines) tail_.pop_front();
            tail_.push_back(line);
            return;
        }
        if (!report_ && !reportFailed_) {
            report_ = std::fopen(reportPath_.c_str(), "wb");
            reportFailed_ = report_ == nullptr;
        }
        if (!report_) return;
        std::fputs(line.c_str(), report_);
        std::fputc('\n', report_);
    }

    void closeReport()
    {
        if (report_) std::fclose(report_);
        report_ = nullptr;
    }

    std::string report() const override { return {}; }

    // The report has gone to its file line by line; an empty script still
    // leaves an empty file.
    void finished() override
    {
        if (!reportPath_.empty() && !report_ && !reportFailed_) report_ = std::fopen(reportPath_.c_str(), "wb");
        closeReport();
    }

    // The report as written: read back from its file only when asked.
    void fill(SutStatus& s) const override
    {
        if (!s.done) return;
        if (reportPath_.empty()) {
            for (const std::string& line : tail_) s.report += line + '\n';
            return;
        }
        std::ifstream in(reportPath_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        s.report = text.str();
    }

    const std::string path_;
    const std::string reportPath_;
    std::ifstream script_;
    bool opened_ = false;
    unsigned long lineNumber_ = 0;
    std::vector<uint32_t> current_;
    std::FILE* report_ = nullptr;
    bool reportFailed_ = false;
    static constexpr size_t kKeptLines = 1000;
    std::deque<std::string> tail_;
};

// "none": a system that sends nothing.
class Silent final : public SystemUnderTest {
public:
    explicit Silent(const SimSettings& s) : SystemUnderTest(s, "none") {}

private:
    bool nextRequest(std::vector<uint32_t>&) override { return false; }
    void answered(const std::vector<uint32_t>*) override {}
    std::string report() const override { return {}; }
    void finished() override {}
};

}  // namespace

// ---------------------------------------------------------------------------

std::unique_ptr<SystemUnderTest> SystemUnderTest::create(const SimSettings& settings)
{
    const std::string& mode = settings.sut;
    if (mode == "enumerate") return std::make_unique<Enumerator>(settings);
    if (mode.rfind(kScriptPrefix, 0) == 0)
        return std::make_unique<ScriptPlayer>(settings, mode.substr(std::string(kScriptPrefix).size()));
    if (mode.rfind(kReplayPrefix, 0) == 0)
        return makeReplayPlayer(settings, mode.substr(std::string(kReplayPrefix).size()));
    return std::make_unique<Silent>(settings);
}

SystemUnderTest::SystemUnderTest(const SimSettings& settings, std::string mode)
    : mode_(std::move(mode)),
      reportPath_(settings.sutReport),
      timeoutUs_(static_cast<uint64_t>(settings.sutCompletionTimeoutMs) * 1000u)
{
}

SystemUnderTest::~SystemUnderTest() = default;

uint64_t SystemUnderTest::nextActionUs(uint64_t openUs) const
{
    if (done_) return kNever;
    // A time-out of 0 waits for the completion without limit: giving up at
    // once would send the first request again and again at the same instant.
    if (inFlight_) return timeoutUs_ == 0 ? kNever : sentUs_ + timeoutUs_;
    if (openUs == kNever) return kNever;
    return std::max({readyUs_, openUs, earliestRequestUs()});
}

template <class Work>
uint64_t SystemUnderTest::ownWorkUs(Work work)
{
    quor::platform::Clock& clk = cardsim::clock();
    const uint64_t start = clk.nowUs();
    work();
    const uint64_t end = clk.nowUs();
    return end > start ? end - start : 0;
}

// On the real clock the card's own work (a line read from the script, a
// report line written) takes time the host cannot see: it moves the next
// request and the time-out of the one it sends later by as much, so a host
// that answers in time is never charged with it.
bool SystemUnderTest::act(uint64_t nowUs, std::vector<uint32_t>& request)
{
    if (inFlight_) {
        inFlight_ = false;
        ++timeouts_;
        readyUs_ = nowUs + kRequestGapUs + ownWorkUs([&] { answered(nullptr); });
        return false;
    }
    started_ = true;
    request.clear();
    bool any = false;
    const uint64_t workUs = ownWorkUs([&] { any = nextRequest(request); });
    if (!any) {
        finish();
        return false;
    }
    inFlight_ = true;
    sentUs_ = nowUs + workUs;
    ++requests_;
    return true;
}

void SystemUnderTest::receive(uint64_t nowUs, const std::vector<uint32_t>& completion)
{
    if (!inFlight_) {
        unexpected();
        return;
    }
    inFlight_ = false;
    ++completions_;
    readyUs_ = nowUs + kRequestGapUs + ownWorkUs([&] { answered(&completion); });
}

void SystemUnderTest::finish()
{
    done_ = true;
    reportText_ = report();
    finished();
}

void SystemUnderTest::finished()
{
    if (reportPath_.empty()) return;
    std::ofstream out(reportPath_, std::ios::binary | std::ios::trunc);
    out << reportText_;
}

SutStatus SystemUnderTest::status() const
{
    SutStatus s;
    s.mode = mode_;
    s.started = started_;
    s.done = done_;
    s.requests = requests_;
    s.completions = completions_;
    s.timeouts = timeouts_;
    s.report = reportText_;
    fill(s);
    return s;
}

}  // namespace cardsim
