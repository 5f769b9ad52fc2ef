// prom erase N, prom write N FILE: the card's configuration PROMs.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "fpga/fpga_image.h"
#include "prom_pass.h"

namespace kelcard {
namespace {

// The PROM number is parsed before the card is used, and the JSON field is filled only after check
// has accepted the result of the erase.
void runErase(Tool& tool, const std::string& promText)
{
    // The limit of 0xFF matches the cast to uint8_t. With a higher limit the cast would drop high
    // bits, and 256 would end up as PROM 0.
    const auto prom = static_cast<uint8_t>(parseNumber(promText, "PROM", 0xFF));
    tool.card().check(erasePromShown(tool, prom), "erasing PROM " + std::to_string(prom));
    tool.out.note("PROM " + std::to_string(prom) + " erased");
    tool.out.doc["prom"] = prom;
}

void runWrite(Tool& tool, const std::string& promText, const std::string& file)
{
    const auto prom = static_cast<uint8_t>(parseNumber(promText, "PROM", 0xFF));
    // The whole file is in memory before writePromShown starts, so trouble reading it cannot come
    // up in the middle of a write.
    const std::vector<uint8_t> data = readWholeFile(file, "PROM data", quor::fpgaimage::kPromPieceBytes);
    const int32_t result = writePromShown(tool, data.data(), static_cast<uint32_t>(data.size()), prom);
    tool.card().check(result, "writing PROM " + std::to_string(prom) + " from " + file);
    tool.out.note("PROM " + std::to_string(prom) + ": wrote " + std::to_string(data.size()) + " bytes from " + file);
    tool.out.doc["prom"] = prom;
    tool.out.doc["bytes"] = data.size();
    tool.out.doc["file"] = file;
}

void addProm(CLI::App& app, Tool&)
{
    auto* prom = app.add_subcommand("prom", "Erase or write a configuration PROM");
    prom->require_subcommand(1);

    // CLI11 fills this string while parsing and the stored run reads it after addProm has
    // returned, so the lambda shares ownership. A plain local would be gone by then.
    auto eraseN = std::make_shared<std::string>();
    auto* erase = prom->add_subcommand("erase", "Erase PROM N (up to two minutes)");
    erase->add_option("N", *eraseN, "PROM number")->required();
    onChosen(*erase, [eraseN](Tool& tool) { runErase(tool, *eraseN); });

    auto writeN = std::make_shared<std::string>();
    auto writeFile = std::make_shared<std::string>();
    auto* write = prom->add_subcommand("write", "Erase PROM N and fill it with FILE (at most 4 MiB)");
    write->add_option("N", *writeN, "PROM number")->required();
    write->add_option("FILE", *writeFile, "The bytes for the PROM")->required()->check(CLI::ExistingFile);
    onChosen(*write, [writeN, writeFile](Tool& tool) { runWrite(tool, *writeN, *writeFile); });
}

// Constructing this object at program start is what registers the group.
const CommandGroup group{50, &addProm};

}  // namespace
}  // namespace kelcard
