// cpld read, cpld write REG VALUE: the card's four CPLD registers.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"

namespace kelcard {
namespace {

constexpr unsigned kCpldRegisters = 4;

void runRead(Tool& tool)
{
    uint8_t regs[kCpldRegisters] = {};
    tool.card().check(tool.card().device().readCpld(regs, sizeof regs), "reading the CPLD registers");
    for (unsigned i = 0; i < kCpldRegisters; ++i) tool.out.data(std::to_string(i) + ": " + hexWord(regs[i], 2));
    tool.out.doc["registers"] = std::vector<uint8_t>(regs, regs + kCpldRegisters);
}

struct WriteOptions {
    std::string reg, value;
};

void runWrite(Tool& tool, const WriteOptions& o)
{
    const auto reg = static_cast<uint8_t>(parseNumber(o.reg, "REG", kCpldRegisters - 1));
    const auto value = static_cast<uint8_t>(parseNumber(o.value, "VALUE", 0xFF));
    tool.card().check(tool.card().device().writeCpldReg(reg, value), "writing CPLD register " + std::to_string(reg));
    tool.out.note("CPLD register " + std::to_string(reg) + " := " + hexWord(value, 2));
    tool.out.doc["register"] = reg;
    tool.out.doc["value"] = value;
}

void addCpld(CLI::App& app, Tool&)
{
    auto* cpld = app.add_subcommand("cpld", "Read or write the CPLD registers");
    cpld->require_subcommand(1);
    onChosen(*cpld->add_subcommand("read", "Show the four CPLD registers"), runRead);
    auto w = std::make_shared<WriteOptions>();
    auto* write = cpld->add_subcommand("write", "Set CPLD register REG (0 to 3) to VALUE (0 to 0xff)");
    write->add_option("REG", w->reg, "Register number, 0 to 3")->required();
    write->add_option("VALUE", w->value, "New value, 0 to 0xff")->required();
    onChosen(*write, [w](Tool& tool) { runWrite(tool, *w); });
}

const CommandGroup group{80, &addCpld};

}  // namespace
}  // namespace kelcard
