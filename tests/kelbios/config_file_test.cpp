#include "bios_test.h"
#include "config_file.h"

#include <cstdio>
#include <random>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using quortest::BiosTest;

class ConfigFile : public BiosTest {
protected:
    void SetUp() override
    {
        BiosTest::SetUp();
        card().settings().linkTrainingMs = 0;
    }
    // Initialises with `ini` and returns what the reader logged, up to and
    // including the capability line. The card keeps the image after the first
    // call; SETTINGS_DONE and TX_CURSOR_COEFF start from 0 each time.
    std::string readerLines(const std::string& ini)
    {
        writeIni(ini);
        card().setFpgaRegister(0x1F, 0);
        card().setFpgaRegister(0x020029, 0);
        card().clearTransfers();
        EXPECT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
        const std::string log = logText();
        const std::string from = "Fpga version 3.7\n";
        const size_t start = log.rfind(from) + from.size();
        const size_t end = log.find('\n', log.find("Capabilities:", start)) + 1;
        return log.substr(start, end - start);
    }
};

const char* const kFileEnd = "txcursorcoeff (0x800a4)   =   0x0.\n0x1f   =   0x1.\n";

struct IniCase {
    const char* what;
    std::string ini;
    std::string lines;
};

const IniCase kCases[] = {
    {"keys in any case", "LinkSpeed = 2\nLINKWIDTH = 8\n",
     std::string("linkspeed   =   2.\nlinkwidth   =   8.\n") + kFileEnd + "Capabilities: Linkspeed=5GT/s Linkwidth=x8\n"},
    {"hexadecimal", "linkspeed=0x2",
     std::string("linkspeed   =   2.\n") + kFileEnd + "Capabilities: Linkspeed=5GT/s Linkwidth=x1\n"},
    {"octal is logged and out of range", "linkspeed 010",
     std::string("linkspeed   =   8.\n") + kFileEnd + "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"out of range values are logged and ignored", "linkspeed 4 linkwidth 12",
     std::string("linkspeed   =   4.\nlinkwidth   =   12.\n") + kFileEnd +
         "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"negative width", "linkwidth -1",
     std::string("linkwidth   =   -1.\n") + kFileEnd + "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"a word without digits stops the reader", "linkwidth 4 linkspeed fast linkwidth 8",
     "linkwidth   =   4.\nCapabilities: Linkspeed=8.0GT/s Linkwidth=x4\n"},
    {"a doubled sign is no number and stops the reader", "linkwidth 4 linkspeed --1 linkwidth 8",
     "linkwidth   =   4.\nCapabilities: Linkspeed=8.0GT/s Linkwidth=x4\n"},
    {"a known key without value stops the reader", "linkwidth 2 linkspeed",
     "linkwidth   =   2.\nCapabilities: Linkspeed=8.0GT/s Linkwidth=x2\n"},
    {"a tab joins key and value into an unknown key", "linkspeed\t2",
     std::string(kFileEnd) + "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"a section header shifts the pairing", "[link]\nlinkspeed=2\nlinkwidth=4\n",
     std::string(kFileEnd) + "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"key and value on different lines", "linkspeed\n\n2\n",
     std::string("linkspeed   =   2.\n") + kFileEnd + "Capabilities: Linkspeed=5GT/s Linkwidth=x1\n"},
    {"a key given twice: the later wins", "linkspeed 1 linkspeed 2",
     std::string("linkspeed   =   1.\nlinkspeed   =   2.\n") + kFileEnd +
         "Capabilities: Linkspeed=5GT/s Linkwidth=x1\n"},
    {"carriage returns before line feeds are dropped", "linkwidth 4\r\nlinkspeed 1\r\n",
     std::string("linkwidth   =   4.\nlinkspeed   =   1.\n") + kFileEnd +
         "Capabilities: Linkspeed=2.5GT/s Linkwidth=x4\n"},
    {"pre-emphasis taps", "txpreemphasispretap -15 txpreemphasissecondpost +15 txpreemphasispretap -16 "
                          "txpreemphasisfirstpost -1 txpreemphasisfirstpost 31",
     std::string("txpreemphasispretap (0x8c)   =   0x1.\ntxpreemphasissecondpost (0x94)   =   0x1f.\n"
                 "txpreemphasisfirstpost (0x90)   =   0x1f.\n") +
         kFileEnd + "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"cursor coefficient out of range still logs its name", "txprecursorcoeff 64",
     std::string("txprecursorcoeff\n") + kFileEnd + "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"cursor coefficients", "txprecursorcoeff 5 txdatacursorcoeff 0x3f txpostcursorcoeff 2",
     "txprecursorcoeff\ntxdatacursorcoeff\ntxpostcursorcoeff\ntxcursorcoeff (0x800a4)   =   0x53f02.\n"
     "0x1f   =   0x1.\nCapabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"output voltage and preset", "txoutputvoltage 7 txpresetvalue 9 txoutputvoltage 8",
     std::string("txoutputvoltage (0x88)   =   0x7.\ntxpresetvalue (0x800a0)   =   0x9.\n") + kFileEnd +
         "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"only delimiters", " = \n\n= ", "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"a zero byte ends the text", std::string("linkspeed 2\0linkwidth 4", 23),
     std::string("linkspeed   =   2.\n") + kFileEnd + "Capabilities: Linkspeed=5GT/s Linkwidth=x1\n"},
    {"a zero byte alone is read, not empty", std::string("\0", 1), "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
    {"empty file", "", "Warning: File kelbios.ini seems to be empty.\nCapabilities: Linkspeed=8.0GT/s Linkwidth=x1\n"},
};

TEST_F(ConfigFile, ReaderCases)
{
    for (const auto& c : kCases) EXPECT_EQ(readerLines(c.ini), c.lines) << c.what;
}

// Something in the file's place that is not a file: read as a missing file
// (defaults, no register touched), with a line that says why, and never a
// wait (a named pipe's open would wait for a writer for ever).
TEST_F(ConfigFile, NotARegularFileIsTreatedAsMissing)
{
    const struct {
        const char* what;
        int (*make)();
    } cases[] = {
        {"folder", [] { return ::mkdir("kelbios.ini", 0700); }},
#if !defined(_WIN32)
        // Windows has no named pipe or device node that a program can put in
        // a file's place (its pipes live under \\.\pipe\, its devices under
        // \\.\), and a link to one needs privileges: the folder is the case
        // there.
        {"named pipe", [] { return ::mkfifo("kelbios.ini", 0600); }},
        {"device", [] { return ::symlink("/dev/zero", "kelbios.ini"); }},
#endif
    };
    for (const auto& c : cases) {
        std::remove("kelbios.ini");
        ASSERT_EQ(c.make(), 0) << c.what;
        card().clearTransfers();
        EXPECT_EQ(init(), PCIEKEL_STATUS_SUCCESS) << c.what;
        const std::string log = logText();
        const std::string from = "Fpga version 3.7\n";
        const size_t start = log.rfind(from) + from.size();
        EXPECT_EQ(log.substr(start, log.find('\n', log.find("Capabilities:", start)) + 1 - start),
                  "Warning: File kelbios.ini is not a regular file.\n"
                  "Warning: File kelbios.ini could not be opened.\n"
                  "Capabilities: Linkspeed=8.0GT/s Linkwidth=x1\n")
            << c.what;
        EXPECT_TRUE(writesTo(0x1F).empty()) << c.what;
        ::rmdir("kelbios.ini");
        std::remove("kelbios.ini");
    }
}

TEST_F(ConfigFile, PreEmphasisTapsAreStoredWithTheirOffset)
{
    readerLines("txpreemphasispretap -15 txpreemphasispretap 15 txpreemphasispretap -16 "
                "txpreemphasissecondpost 0 txpreemphasisfirstpost -1");
    EXPECT_EQ(writesTo(0x23), (std::vector<uint32_t>{1, 31}));
    EXPECT_EQ(writesTo(0x25), std::vector<uint32_t>{16});
    EXPECT_TRUE(writesTo(0x24).empty());
}

TEST_F(ConfigFile, FieldsAreChangedByReadModifyWrite)
{
    readerLines("linkwidth 1");  // loads the image, which resets the registers
    card().setFpgaRegister(0x020028, 0xABCDEF05);
    readerLines("txpresetvalue 9");
    EXPECT_EQ(writesTo(0x020028), std::vector<uint32_t>{0xABCDEF09});
    card().setFpgaRegister(0x020029, 0xFFFFFFFF);
    writeIni("txdatacursorcoeff 0");
    card().clearTransfers();
    ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
    EXPECT_EQ(writesTo(0x020029), std::vector<uint32_t>{0xFFFFC0FF});
    EXPECT_TRUE(writesTo(0x1F).empty());  // SETTINGS_DONE already set: left alone
}

TEST_F(ConfigFile, OnlyTheFirstThousandBytesAreRead)
{
    std::string ini = "linkwidth 2 ";
    ini += std::string(1000 - ini.size() - 11, ' ');
    ini += "linkspeed 12";  // cut after "linkspeed 1" at byte 1000
    ini += std::string(100 * 1024, '\n') + "linkwidth 16";
    EXPECT_EQ(readerLines(ini), std::string("linkwidth   =   2.\nlinkspeed   =   1.\n") + kFileEnd +
                                    "Capabilities: Linkspeed=2.5GT/s Linkwidth=x2\n");
}

TEST_F(ConfigFile, BinaryGarbageGivesOnlyTheReadersOwnLines)
{
    // Garbage with a few real keys mixed in, so that some pairs are applied.
    const char* const keys[] = {"linkspeed ", "linkwidth=", "txpresetvalue ", "txprecursorcoeff ", "txoutputvoltage "};
    const std::regex line(
        "(link(speed|width)   =   -?[0-9]+\\.|"
        "tx[a-z]+ \\(0x[0-9a-f]+\\)   =   0x[0-9a-f]+\\.|"
        "tx(pre|data|post)cursorcoeff|"
        "0x1f   =   0x1\\.|"
        "Capabilities: Linkspeed=(8\\.0GT/s|5GT/s|2\\.5GT/s) Linkwidth=x(1|2|4|8|16))");
    std::mt19937 random(12345);
    for (int round = 0; round < 30; ++round) {
        std::string ini;
        while (ini.size() < 1 + random() % 1500) {
            if (random() % 4 == 0) ini += keys[random() % 5];
            ini += static_cast<char>(random());
        }
        const std::string lines = readerLines(ini);  // any status; the initialisation goes on
        size_t start = 0;
        while (start < lines.size()) {
            const size_t end = lines.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_TRUE(std::regex_match(lines.substr(start, end - start), line))
                << "round " << round << ": " << lines.substr(start, end - start);
            start = end + 1;
        }
    }
}

TEST(ConfigNumbers, ParseAsA32BitLongWould)
{
    using kelbios::parseSigned;
    using kelbios::parseUnsigned;
    EXPECT_EQ(parseUnsigned("0x2"), 2u);
    EXPECT_EQ(parseUnsigned("010"), 8u);
    EXPECT_EQ(parseUnsigned("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(parseUnsigned("99999999999"), 0xFFFFFFFFu);
    EXPECT_EQ(parseUnsigned("fast"), 0u);
    EXPECT_EQ(parseUnsigned("12abc"), 12u);
    EXPECT_EQ(parseUnsigned("--1"), 0u);
    EXPECT_EQ(parseUnsigned("+-5"), 0u);
    EXPECT_EQ(parseUnsigned("-\t7"), 0u);
    EXPECT_EQ(parseUnsigned("+7"), 7u);
    EXPECT_EQ(parseSigned("--1"), 0);
    EXPECT_EQ(parseSigned("-15"), -15);
    EXPECT_EQ(parseSigned("+15"), 15);
    EXPECT_EQ(parseSigned("-99999999999"), INT32_MIN);
    EXPECT_EQ(parseSigned("0x7fffffff"), INT32_MAX);
}

TEST(ConfigTokens, DelimitersAreBlankEqualsAndLineFeed)
{
    EXPECT_EQ(kelbios::tokenize(" a=b\n\nc\td =\r"), (std::vector<std::string>{"a", "b", "c\td", "\r"}));
    EXPECT_TRUE(kelbios::tokenize(" =\n").empty());
}

}  // namespace
