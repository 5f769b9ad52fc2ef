// display TEXT, refclk SETTING, idcodes: the card's smaller peripherals.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"

namespace kelcard {
namespace {

// Adds three small commands that share nothing but the Tool passed to them. display and refclk
// check their argument, send it in one device call and then note what was sent; idcodes asks for a
// count first, because that sets the size of the buffer for the second read. As in the other
// commands, results go out as text and as JSON fields.
constexpr size_t kMaxDisplayText = 64;

void runDisplay(Tool& tool, const std::string& text)
{
    // size() counts bytes and not visible characters, so in UTF-8 an accented letter uses two of
    // the 64. An empty text passes this test.
    if (text.size() > kMaxDisplayText)
        throw usageError("the display takes at most 64 characters; this text has " + std::to_string(text.size()));
    tool.card().check(tool.card().device().writeDisplay(text.data(), static_cast<uint32_t>(text.size())),
                      "writing the display");
    tool.out.note("display: \"" + text + "\"");
    tool.out.doc["text"] = text;
}

void runRefclk(Tool& tool, const std::string& text)
{
    // The limit is the largest 32-bit value, so the cast never drops bits of an accepted number.
    const auto setting = static_cast<uint32_t>(parseNumber(text, "SETTING", 0xFFFFFFFF));
    tool.card().check(tool.card().device().writeRefClocks(setting), "setting the reference clocks");
    // This shows the word that was sent; it is not read back from the card.
    tool.out.note("reference clocks := " + hexWord(setting));
    tool.out.doc["setting"] = setting;
}

void runIdcodes(Tool& tool)
{
    CardSession& session = tool.card();
    uint8_t count = 0;
    session.check(session.device().readIdCodeLength(&count), "reading the number of ID codes");
    // Four bytes per code, so a count of 3 gives a 12-byte buffer, and a count of 0 an empty one
    // that the loop below skips.
    std::vector<uint8_t> bytes(4u * count);
    session.check(session.device().readIdCodes(bytes.data(), static_cast<uint32_t>(bytes.size())),
                  "reading the ID codes");
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        // The codes arrive with the most significant byte first, so 01 02 03 04 becomes
        // 0x01020304. The cast keeps the top byte's shift out of signed int, which could not hold
        // it from 0x80 upwards.
        codes.push_back((uint32_t(bytes[i]) << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]);
        tool.out.data(hexWord(codes.back()));
    }
    // Set even when there are no codes: the text output then has no lines at all, while the JSON
    // has an empty array.
    tool.out.doc["id_codes"] = codes;
}

void addPeripherals(CLI::App& app, Tool&)
{
    auto text = std::make_shared<std::string>();
    auto* display = app.add_subcommand("display", "Show TEXT on the card's display (up to 64 characters; the "
                                                  "display shows the first four)");
    display->add_option("TEXT", *text, "The text")->required();
    onChosen(*display, [text](Tool& tool) { runDisplay(tool, *text); });

    // Kept as text for runRefclk to convert with parseNumber, so a bad value is reported when the
    // command runs and not by CLI11.
    auto setting = std::make_shared<std::string>();
    auto* refclk = app.add_subcommand("refclk", "Set the reference clocks to SETTING (32 bits)");
    refclk->add_option("SETTING", *setting, "The setting word")->required();
    onChosen(*refclk, [setting](Tool& tool) { runRefclk(tool, *setting); });

    onChosen(*app.add_subcommand("idcodes", "Show the device ID codes"), runIdcodes);
}

const CommandGroup group{90, &addPeripherals};

}  // namespace
}  // namespace kelcard
