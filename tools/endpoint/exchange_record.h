// The record of a kel-endpoint run: every configuration exchange with the
// system under test, one line each, in plain text that a person can read
// and diff. kel-endpoint --record writes it; the simulated system under
// test (QUORUSB_SIM_SUT=replay:FILE) sends the requests again and compares
// the completions it gets with the recorded ones.
//
//   # kel-endpoint exchanges, format 1
//   # microseconds since the first request, request words -> completion words (hex)
//   0 04000001 0000000f 01000000 00000000 -> 4a000001 01000004 00000000 8680c910
//   750 04000001 0000010f 01000008 00000000 -> 4a000001 01000004 00000108 01000002
//
// The first line names the format and its version; further lines starting
// with '#', and blank lines, are comments. An exchange line is the time the
// request came (decimal microseconds since the first request, never going
// back), the request's 3 or 4 words, "->", and the completion's words as
// they went back (0 to kMaxCompletionWords); words are 1 to 8 hex digits,
// written as 8 lowercase ones.
#ifndef KEL_ENDPOINT_EXCHANGE_RECORD_H
#define KEL_ENDPOINT_EXCHANGE_RECORD_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace kelendpoint::record {

constexpr unsigned kFormatVersion = 1;
// The first line of every record; the version follows it.
constexpr const char* kHeaderPrefix = "# kel-endpoint exchanges, format ";
constexpr const char* kArrow = "->";
constexpr size_t kMinRequestWords = 3;
constexpr size_t kMaxRequestWords = 4;
// As many words as the card's completion registers hold.
constexpr size_t kMaxCompletionWords = 17;

struct Exchange {
    uint64_t timeUs = 0;
    std::vector<uint32_t> request;
    std::vector<uint32_t> completion;
};

// The two header lines, each ending in a newline.
std::string header();
// One exchange line, without the newline.
std::string formatLine(const Exchange& exchange);
// Words as the record writes them: 8 lowercase hex digits, one blank between.
std::string hexWords(const uint32_t* words, size_t count);

// Reads a record line by line. A line that breaks the format ends the
// reading with an error that names the line.
class Reader {
public:
    explicit Reader(std::istream& in) : in_(in) {}

    enum class Result { Exchange, End, Error };
    // The next exchange; at Error, error() says what is wrong, with the
    // line number, and every later call gives Error again.
    Result next(Exchange& out);
    const std::string& error() const { return error_; }
    unsigned long lineNumber() const { return line_; }

private:
    Result fail(const std::string& why, const std::string& text);

    std::istream& in_;
    unsigned long line_ = 0;
    bool headerSeen_ = false;
    uint64_t lastTimeUs_ = 0;
    std::string error_;
};

// One exchange line on its own (no header, no time order); false with
// `why` when it breaks the format.
bool parseLine(const std::string& text, Exchange& out, std::string& why);

}  // namespace kelendpoint::record

#endif
