// The record kel-endpoint writes and the simulated system under test reads:
// what a line looks like, and how a bad record is refused (which line, why).
#include "exchange_record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace kelendpoint::record;

TEST(ExchangeRecord, WritesLinesThatReadBackTheSame)
{
    Exchange e;
    e.timeUs = 1250;
    e.request = {0x04000001, 0x0000000F, 0x01000000, 0};
    e.completion = {0x4A000001, 0x01000004, 0x00000000, 0x8680C910};
    const std::string line = formatLine(e);
    EXPECT_EQ(line, "1250 04000001 0000000f 01000000 00000000 -> 4a000001 01000004 00000000 8680c910");
    e.completion.clear();
    EXPECT_EQ(formatLine(e), "1250 04000001 0000000f 01000000 00000000 ->");

    std::istringstream in(header() + line + "\r\n" + formatLine(e) + "\n");
    Reader reader(in);
    Exchange got;
    ASSERT_EQ(reader.next(got), Reader::Result::Exchange) << reader.error();
    EXPECT_EQ(got.timeUs, 1250u);
    EXPECT_EQ(got.completion.back(), 0x8680C910u);
    ASSERT_EQ(reader.next(got), Reader::Result::Exchange) << reader.error();
    EXPECT_TRUE(got.completion.empty());
    EXPECT_EQ(reader.next(got), Reader::Result::End);
}

TEST(ExchangeRecord, RefusesABadRecordNamingTheLine)
{
    const std::string head = "# kel-endpoint exchanges, format 1\n";
    const std::string good = "0 04000001 0000000f 01000000 -> 0a000000\n";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "line 1: not a record of kel-endpoint exchanges (empty)"},
        {good, "line 1: not a record of kel-endpoint exchanges (first line is not '# kel-endpoint exchanges, format 1')"},
        {"# kel-endpoint exchanges, format 2\n" + good, "line 1: format 2 is not known here (this program reads format 1)"},
        {head + "# c\n\nx 04000001 0000000f 01000000 -> 0a000000\n", "line 4: expected the time in microseconds (decimal) first"},
        {head + "-1 04000001 0000000f 01000000 -> 0a000000\n", "line 2: expected the time in microseconds"},
        {head + "99999999999999999999 04000001 0000000f 01000000 ->\n", "line 2: expected the time in microseconds"},
        {head + "0 04000001 0000000f 01000000 0a000000\n", "line 2: no '->' between the request and the completion"},
        {head + "0 04000001 0000000f -> 0a000000\n", "line 2: a request has 3 or 4 words, this one 2"},
        {head + "0 1 2 3 4 5 -> 0a000000\n", "line 2: a request has 3 or 4 words, this one 5"},
        {head + "0 04000001 0000000g 01000000 ->\n", "line 2: request word '0000000g' is not 1 to 8 hex digits"},
        {head + "0 04000001 100000000 01000000 ->\n", "line 2: request word '100000000' is not 1 to 8 hex digits"},
        {head + "0 04000001 0000000f 01000000 -> 0a00z000\n", "line 2: completion word '0a00z000' is not 1 to 8 hex digits"},
        {head + "0 04000001 0000000f 01000000 -> 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
         "line 2: a completion has at most 17 words"},
        {head + "5 04000001 0000000f 01000000 ->\n4 04000001 0000000f 01000000 ->\n",
         "line 3: the time goes back (5 before it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        Reader reader(in);
        Exchange e;
        Reader::Result r = Reader::Result::Exchange;
        while (r == Reader::Result::Exchange) r = reader.next(e);
        ASSERT_EQ(r, Reader::Result::Error);
        EXPECT_EQ(reader.error().rfind(c.error, 0), 0u) << reader.error();
        EXPECT_EQ(reader.next(e), Reader::Result::Error) << "an error stays";
    }
}

}  // namespace
