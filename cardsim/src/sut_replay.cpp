/*
 * Plays a recorded exchange file back as a system under test and counts where the answers depart
 * from it. The base class pulls each request through nextRequest and hands its outcome to
 * answered, which compares, reads the following exchange and sets when that one is due. Both share
 * current_, the exchange in flight, and next_, the one read ahead; an empty next_ ends the run,
 * whether the record ended or failed to read.
 */
#include "sut_replay.h"

#include "exchange_record.h"
#include "sim_clock.h"

#include <fstream>
#include <optional>

namespace cardsim {

namespace {

namespace rec = kelendpoint::record;

// The report shows this many differences in full; the rest are counted.
constexpr unsigned kShownDifferences = 10;

// The record is read as it is played, one exchange ahead (the next
// request's time decides when it goes), so a record of any length costs
// the same memory: two exchanges, the differences shown, and the counts.
class ReplayPlayer final : public SystemUnderTest {
public:
    ReplayPlayer(const SimSettings& s, std::string path)
        : SystemUnderTest(s, "replay"),
          path_(std::move(path)),
          keepsGaps_(s.sutReplayKeepsGaps || cardsim::clock().isVirtual())
    {
    }

private:
    bool nextRequest(std::vector<uint32_t>& words) override
    {
        if (!opened_) {
            opened_ = true;
            file_.open(path_, std::ios::binary);
            if (!file_) {
                stopped_ = "cannot read " + path_;
                return false;
            }
            readAhead();
        }
        if (!next_) return false;
        current_ = std::move(*next_);
        // Moving from an optional leaves it engaged, so without this reset the end of the record
        // would play a stale exchange again.
        next_.reset();
        // Taken now because answered reads ahead before the next request, which moves the reader
        // past this exchange.
        currentLine_ = reader_.lineNumber();
        words = current_.request;
        // Only the words sent are padded with zeros; current_.request keeps its recorded length
        // for the report.
        words.resize(rec::kMaxRequestWords, 0);
        ++replayed_;
        return true;
    }

    void answered(const std::vector<uint32_t>* completion) override
    {
        if (!completion) {
            noteDifference("timeout");
        } else if (*completion != current_.completion) {
            noteDifference(completion->empty() ? "empty" : rec::hexWords(completion->data(), completion->size()));
        }
        readAhead();
        // The next request follows the one just answered by the recorded gap.
        if (next_ && keepsGaps_) dueUs_ = lastSentUs() + (next_->timeUs - current_.timeUs);
    }

    void unexpected() override
    {
        ++differing_;
        if (shown_.size() < kShownDifferences) shown_.push_back("a completion came while no request was in flight");
    }

    uint64_t earliestRequestUs() const override { return dueUs_; }

    void readAhead()
    {
        if (!stopped_.empty()) return;
        rec::Exchange e;
        switch (reader_.next(e)) {
        case rec::Reader::Result::Exchange: next_ = std::move(e); break;
        case rec::Reader::Result::End: break;
        case rec::Reader::Result::Error: stopped_ = path_ + " " + reader_.error(); break;
        }
    }

    // Uses current_ and currentLine_, so it must run before nextRequest replaces them.
    void noteDifference(const std::string& got)
    {
        ++differing_;
        if (shown_.size() >= kShownDifferences) return;
        const std::string expected = current_.completion.empty()
                                         ? "empty"
                                         : rec::hexWords(current_.completion.data(), current_.completion.size());
        shown_.push_back("line " + std::to_string(currentLine_) + ": request " +
                         rec::hexWords(current_.request.data(), current_.request.size()) + "\n  expected " +
                         expected + "\n  got      " + got);
    }

    std::string report() const override
    {
        std::string out = "replayed " + std::to_string(replayed_) + ", differing " + std::to_string(differing_) + '\n';
        if (!stopped_.empty()) out += "replay stopped: " + stopped_ + '\n';
        for (const std::string& d : shown_) out += d + '\n';
        // With 13 differences, 10 are shown and this line reports 3 more.
        if (differing_ > shown_.size())
            out += "(" + std::to_string(differing_ - shown_.size()) + " more differences not shown)\n";
        return out;
    }

    // The count includes time-outs and completions that came unasked, so it can exceed the number
    // of requests replayed.
    void fill(SutStatus& s) const override { s.wrongCompletions = differing_; }

    const std::string path_;
    const bool keepsGaps_;
    std::ifstream file_;
    // Bound to file_ before it is opened, so file_ must stay declared above it.
    rec::Reader reader_{file_};
    bool opened_ = false;
    std::optional<rec::Exchange> next_;
    rec::Exchange current_;
    unsigned long currentLine_ = 0;
    uint64_t dueUs_ = 0;
    unsigned replayed_ = 0;
    unsigned differing_ = 0;
    std::vector<std::string> shown_;
    std::string stopped_;
};

}  // namespace

std::unique_ptr<SystemUnderTest> makeReplayPlayer(const SimSettings& settings, std::string path)
{
    return std::make_unique<ReplayPlayer>(settings, std::move(path));
}

}  // namespace cardsim
