// list: every attached card, without opening any for use.
#include "commands.h"
#include "exit_codes.h"

#include <cstdio>

namespace kelcard {
namespace {

// Turns the result of quor::kit::listCards into a table row and a JSON object per card, without
// calling tool.card(). The heading is printed only when there is a row to follow it. With no
// cards, the empty JSON list is stored first and the ToolError thrown last, so "cards" is set in
// the document even then.
void runList(Tool& tool)
{
    const auto cards = quor::kit::listCards();
    nlohmann::json list = nlohmann::json::array();
    if (!cards.empty()) tool.out.data("CARD  BUS:ADDR  ID         SERIAL            PRODUCT           PATH");
    for (const auto& card : cards) {
        // Where the system does not tell bus and address (Windows), the path
        // is what tells the cards apart.
        char where[8] = "-";
        // Address 0 is taken to mean that the position is unknown, and the dash stays. Bus 1,
        // address 5 gives "001:005", whose 7 characters and terminator fill the 8 bytes exactly.
        if (card.address != 0) std::snprintf(where, sizeof where, "%03u:%03u", card.bus, card.address);
        char line[512];
        // An empty serial number or product becomes a dash to keep the columns readable, while the
        // JSON keeps the empty string. The path has no fixed width and comes last, so it cannot
        // push other columns out of line.
        std::snprintf(line, sizeof line, "%-4u  %-8s  %04x:%04x  %-16s  %-16s  %s", card.index, where, card.vendorId,
                      card.productId, card.serialNumber.empty() ? "-" : card.serialNumber.c_str(),
                      card.product.empty() ? "-" : card.product.c_str(), card.devicePath.c_str());
        tool.out.data(line);
        list.push_back({{"index", card.index},
                        {"bus", card.bus},
                        {"address", card.address},
                        {"vendor_id", card.vendorId},
                        {"product_id", card.productId},
                        {"serial", card.serialNumber},
                        {"product", card.product},
                        {"manufacturer", card.manufacturer},
                        {"path", card.devicePath}});
    }
    tool.out.doc["cards"] = list;
    if (cards.empty()) throw ToolError(kExitNoCard, kNoCardHint);
}

void addList(CLI::App& app, Tool&)
{
    onChosen(*app.add_subcommand("list", "List the attached cards (index, bus:address, USB IDs, serial, product, device path)"),
             runList);
}

const CommandGroup group{10, &addList};

}  // namespace
}  // namespace kelcard
