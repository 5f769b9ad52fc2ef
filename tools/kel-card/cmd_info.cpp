// info: what the card is and what state it is in. Reads only: no register,
// display, CPLD or clock is written.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "fpga_version.h"
#include "kelbios/register_map.h"

#include <vector>

namespace kelcard {
namespace {

namespace reg = kelbios::reg;

// Prints a status report on one card, in which each value is read by a device call, checked, and
// then written both as an aligned text line and as a JSON field. The FPGA's done pin steers the
// flow: the version and link registers are read only when it is high, so those entries are absent
// for an unconfigured FPGA. The CPLD registers and ID codes are read in either case. A read that
// fails its check ends the report at that point, so the order of the blocks decides what has been
// shown by then.
constexpr uint32_t kLinkStateMask = 0x3;
constexpr uint32_t kLinkStateTraining = 1;

// Pads the label with spaces to 16 columns so that the values line up: "Board" gets 11 spaces.
// resize would also cut a longer label, so keep new ones below 16 characters; the longest here,
// FPGA_VERSION, has 12.
std::string field(const char* name, const std::string& value)
{
    std::string line = name;
    line.resize(16, ' ');
    return line + value;
}

// The bits are tested from the fastest speed to the slowest and the first match wins, so a word
// with several speed bits set is reported at the highest of them.
std::string linkSpeed(uint32_t linkSpeedWord)
{
    if (linkSpeedWord & reg::kCurrentSpeed8GT) return "8.0 GT/s";
    if (linkSpeedWord & reg::kCurrentSpeed5GT) return "5.0 GT/s";
    if (linkSpeedWord & reg::kCurrentSpeed2_5GT) return "2.5 GT/s";
    return "unknown speed";
}

void runInfo(Tool& tool)
{
    CardSession& session = tool.card();
    CardDevice& card = session.device();
    const auto& where = session.listing();
    Output& out = tool.out;

    char usbIds[16];
    // Two groups of four hex digits and a colon take 9 characters plus the terminator, which fits
    // the 16 bytes; snprintf would cut longer text and not overrun the buffer.
    std::snprintf(usbIds, sizeof usbIds, "%04x:%04x", where.vendorId, where.productId);
    out.data(field("Card", std::to_string(where.index) + " (" + placeOf(where) + ", " + usbIds + ", " + where.product + ")"));
    out.doc["card"] = {{"index", where.index},  {"bus", where.bus},         {"address", where.address},
                       {"vendor_id", where.vendorId}, {"product_id", where.productId}, {"product", where.product},
                       {"usb_serial", where.serialNumber}, {"path", where.devicePath}};

    uint8_t serial[16] = {};
    session.check(card.readSerialNo(serial, sizeof serial), "reading the serial number");
    std::string serialText;
    // The 16 bytes are not treated as a terminated string. Only printable ASCII, 0x20 to 0x7E, is
    // kept, so zeros and other filler drop out wherever they stand: 41 00 42 becomes "AB".
    for (uint8_t c : serial)
        if (c >= 0x20 && c < 0x7F) serialText += static_cast<char>(c);
    out.data(field("Serial", serialText));
    out.doc["serial"] = serialText;

    uint8_t tarnwing = 0, revision = 0;
    session.check(card.isTarnwing(&tarnwing, 1), "reading the board variant");
    session.check(card.readBoardRev(&revision, 1), "reading the board revision");
    // Any nonzero byte counts as Tarnwing, both for this text and for the JSON flag below.
    const char* variant = tarnwing ? "Tarnwing" : "standard";
    out.data(field("Board", std::string(variant) + ", revision " + std::to_string(revision)));
    out.doc["board"] = {{"variant", variant}, {"tarnwing", tarnwing != 0}, {"revision", revision}};

    uint8_t done = 0;
    session.check(card.readFpgaDonePin(&done, 1), "reading the FPGA done pin");
    out.data(field("FPGA", done ? "configured (done pin high)" : "not configured (done pin low)"));
    out.doc["fpga"] = {{"configured", done != 0}};
    // The registers read in this block belong to the design in the FPGA, and with the done pin low
    // there is none to answer.
    if (done) {
        uint32_t word = 0;
        session.check(card.readFpga(&word, 1, reg::FPGA_VERSION, 0), "reading FPGA_VERSION");
        const FpgaVersion version = FpgaVersion::decode(word);
        out.data(field("FPGA_VERSION", hexWord(word) + ": " + version.text()));
        out.doc["fpga"]["version"] = version.json(word);

        uint32_t status = 0, speed = 0;
        session.check(card.readFpga(&status, 1, reg::LINK_STATUS, 0), "reading LINK_STATUS");
        session.check(card.readFpga(&speed, 1, reg::LINK_SPEED, 0), "reading LINK_SPEED");
        // The shift comes before the mask, which keeps two bits, so state is a number from 0 to 3.
        const uint32_t state = (status >> reg::kLinkStateShift) & kLinkStateMask;
        const unsigned width = (speed >> reg::kLinkWidthShift) & reg::kLinkWidthMask;
        nlohmann::json link{{"state", state}};
        std::string text;
        // Speed and width are taken from the register only for a link that is up; in other states
        // they are left out of both outputs.
        if (state == reg::kLinkStateUp) {
            text = "up, " + linkSpeed(speed) + " x" + std::to_string(width);
            link["up"] = true;
            link["speed"] = linkSpeed(speed);
            link["width"] = width;
        } else {
            // Training and down have words of their own. Another state that is not up is printed
            // by its number, so that it is not mistaken for one of them.
            text = state == kLinkStateTraining ? "training" : (state == 0 ? "down" : "state " + std::to_string(state));
            link["up"] = false;
        }
        link["training"] = state == kLinkStateTraining;
        out.data(field("PCIe link", text));
        out.doc["link"] = link;
    }

    uint8_t cpld[4] = {};
    session.check(card.readCpld(cpld, sizeof cpld), "reading the CPLD registers");
    out.data(field("CPLD", hexBytes(cpld, sizeof cpld)));
    out.doc["cpld"] = std::vector<uint8_t>(cpld, cpld + sizeof cpld);

    uint8_t count = 0;
    session.check(card.readIdCodeLength(&count), "reading the number of ID codes");
    // The count is a single byte and a code takes 4 bytes, so the buffer is at most 255 * 4 = 1020
    // bytes. Its size is always a multiple of 4, which keeps codes[i + 3] within bounds in the
    // loop below.
    std::vector<uint8_t> codes(4u * count);
    session.check(card.readIdCodes(codes.data(), static_cast<uint32_t>(codes.size())), "reading the ID codes");
    nlohmann::json codeList = nlohmann::json::array();
    std::string codeText;
    for (size_t i = 0; i < codes.size(); i += 4) {
        // The first byte is the most significant: 12 34 56 78 gives 0x12345678. It needs the cast
        // because a uint8_t is promoted to signed int, where a value of 0x80 or more shifted by 24
        // does not fit; the smaller shifts do.
        const uint32_t code = (uint32_t(codes[i]) << 24) | (codes[i + 1] << 16) | (codes[i + 2] << 8) | codes[i + 3];
        codeList.push_back(code);
        codeText += (codeText.empty() ? "" : " ") + hexWord(code);
    }
    // A card without codes shows "none" in the text but an empty array in the JSON.
    out.data(field("ID codes", codeText.empty() ? "none" : codeText));
    out.doc["id_codes"] = codeList;
}

void addInfo(CLI::App& app, Tool&)
{
    onChosen(*app.add_subcommand("info", "Show the card: serial, board, FPGA state and version, PCIe link, CPLD, "
                                         "ID codes (reads only)"),
             runInfo);
}

const CommandGroup group{20, &addInfo};

}  // namespace
}  // namespace kelcard
