#include "exchange_record.h"

#include <cstdio>
#include <sstream>

namespace kelendpoint::record {

namespace {

constexpr size_t kMaxHexDigits = 8;
// Longer times do not fit 64 bits; the check below catches the rest.
constexpr size_t kMaxTimeDigits = 20;
// A text this long is no exchange line; the message quotes only its start.
constexpr size_t kQuotedChars = 80;

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool parseWord(const std::string& field, uint32_t& out)
{
    if (field.empty() || field.size() > kMaxHexDigits) return false;
    uint32_t v = 0;
    for (char c : field) {
        if (!isHexDigit(c)) return false;
        const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v << 4 | digit;
    }
    out = v;
    return true;
}

bool parseTime(const std::string& field, uint64_t& out)
{
    if (field.empty() || field.size() > kMaxTimeDigits) return false;
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

bool isBlankOrComment(const std::string& text)
{
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r') continue;
        return c == '#';
    }
    return true;
}

std::string quoted(const std::string& text)
{
    std::string shown = text.size() > kQuotedChars ? text.substr(0, kQuotedChars) + "..." : text;
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.pop_back();
    return "'" + shown + "'";
}

}  // namespace

std::string header()
{
    return std::string(kHeaderPrefix) + std::to_string(kFormatVersion) +
           "\n# microseconds since the first request, request words -> completion words (hex)\n";
}

std::string hexWords(const uint32_t* words, size_t count)
{
    std::string out;
    char buf[12];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %08x" : "%08x", static_cast<unsigned>(words[i]));
        out += buf;
    }
    return out;
}

std::string formatLine(const Exchange& e)
{
    std::string line = std::to_string(e.timeUs) + ' ' + hexWords(e.request.data(), e.request.size()) + ' ' + kArrow;
    if (!e.completion.empty()) line += ' ' + hexWords(e.completion.data(), e.completion.size());
    return line;
}

bool parseLine(const std::string& text, Exchange& out, std::string& why)
{
    std::istringstream fields(text);
    std::string field;
    Exchange e;
    if (!(fields >> field) || !parseTime(field, e.timeUs)) {
        why = "expected the time in microseconds (decimal) first";
        return false;
    }
    bool arrow = false;
    while (fields >> field) {
        if (field == kArrow) {
            arrow = true;
            break;
        }
        uint32_t word = 0;
        if (!parseWord(field, word)) {
            why = "request word '" + field + "' is not 1 to 8 hex digits";
            return false;
        }
        e.request.push_back(word);
    }
    if (!arrow) {
        why = std::string("no '") + kArrow + "' between the request and the completion";
        return false;
    }
    if (e.request.size() < kMinRequestWords || e.request.size() > kMaxRequestWords) {
        why = "a request has 3 or 4 words, this one " + std::to_string(e.request.size());
        return false;
    }
    while (fields >> field) {
        uint32_t word = 0;
        if (!parseWord(field, word)) {
            why = "completion word '" + field + "' is not 1 to 8 hex digits";
            return false;
        }
        if (e.completion.size() == kMaxCompletionWords) {
            why = "a completion has at most " + std::to_string(kMaxCompletionWords) + " words";
            return false;
        }
        e.completion.push_back(word);
    }
    out = std::move(e);
    return true;
}

Reader::Result Reader::fail(const std::string& why, const std::string& text)
{
    error_ = "line " + std::to_string(line_) + ": " + why + ": " + quoted(text);
    return Result::Error;
}

Reader::Result Reader::next(Exchange& out)
{
    if (!error_.empty()) return Result::Error;
    std::string text;
    while (std::getline(in_, text)) {
        ++line_;
        if (!headerSeen_) {
            const std::string expected = std::string(kHeaderPrefix) + std::to_string(kFormatVersion);
            std::string first = text;
            while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
            if (first.rfind(kHeaderPrefix, 0) == 0 && first != expected)
                return fail("format " + first.substr(std::string(kHeaderPrefix).size()) +
                                " is not known here (this program reads format " + std::to_string(kFormatVersion) +
                                ")",
                            text);
            if (first != expected) return fail("not a record of kel-endpoint exchanges (first line is not '" +
                                                   expected + "')",
                                               text);
            headerSeen_ = true;
            continue;
        }
        if (isBlankOrComment(text)) continue;
        std::string why;
        Exchange e;
        if (!parseLine(text, e, why)) return fail(why, text);
        if (e.timeUs < lastTimeUs_) return fail("the time goes back (" + std::to_string(lastTimeUs_) + " before it)", text);
        lastTimeUs_ = e.timeUs;
        out = std::move(e);
        return Result::Exchange;
    }
    if (in_.bad()) return fail("the file cannot be read", "");
    if (!headerSeen_) {
        line_ = line_ ? line_ : 1;
        return fail("not a record of kel-endpoint exchanges (empty)", "");
    }
    return Result::End;
}

}  // namespace kelendpoint::record
