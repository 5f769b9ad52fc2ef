// list: every attached card, without opening any for use.
#include "commands.h"
#include "exit_codes.h"

#include <cstdio>

namespace kelcard {
namespace {

void runList(Tool& tool)
{
    const auto cards = quor::kit::listCards();
    nlohmann::json list = nlohmann::json::array();
    if (!cards.empty()) tool.out.data("CARD  BUS:ADDR  ID         SERIAL            PRODUCT");
    for (const auto& card : cards) {
        char line[256];
        std::snprintf(line, sizeof line, "%-4u  %03u:%03u   %04x:%04x  %-16s  %s", card.index, card.bus, card.address,
                      card.vendorId, card.productId, card.serialNumber.empty() ? "-" : card.serialNumber.c_str(),
                      card.product.c_str());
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
    onChosen(*app.add_subcommand("list", "List the attached cards (index, bus:address, USB IDs, serial, product)"),
             runList);
}

const CommandGroup group{10, &addList};

}  // namespace
}  // namespace kelcard
