// eeprom read ADDR LEN [-o FILE], eeprom write ADDR FILE: the card's 64 KiB
// EEPROM, one request per command.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"

#include <cstdio>

namespace kelcard {
namespace {

constexpr uint64_t kEepromBytes = 65536;
// One control request carries at most this many bytes.
constexpr uint64_t kMaxRequestBytes = 65535;
constexpr size_t kDumpRowBytes = 16;

void checkRange(uint64_t address, uint64_t length)
{
    if (address + length > kEepromBytes)
        throw usageError("the range " + hexWord(static_cast<uint32_t>(address), 4) + " + " + std::to_string(length) +
                         " bytes runs past the end of the 64 KiB EEPROM");
}

void dump(const Output& out, uint32_t address, const std::vector<uint8_t>& bytes)
{
    for (size_t row = 0; row < bytes.size(); row += kDumpRowBytes) {
        const size_t n = std::min(kDumpRowBytes, bytes.size() - row);
        std::string ascii;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = bytes[row + i];
            ascii += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        char head[16];
        std::snprintf(head, sizeof head, "%04zx: ", address + row);
        std::string line = head + hexBytes(bytes.data() + row, n);
        line.resize(6 + kDumpRowBytes * 3, ' ');
        out.data(line + " |" + ascii + "|");
    }
}

struct ReadOptions {
    std::string address, length, file;
};

void runRead(Tool& tool, const ReadOptions& o)
{
    const uint64_t address = parseNumber(o.address, "ADDR", kEepromBytes - 1);
    const uint64_t length = parseNumber(o.length, "LEN", kMaxRequestBytes);
    if (length == 0) throw usageError("LEN must be at least 1");
    checkRange(address, length);
    std::vector<uint8_t> bytes(length);
    tool.card().check(tool.card().device().readEEProm(bytes.data(), static_cast<uint32_t>(length),
                                                      static_cast<uint32_t>(address)),
                      "reading the EEPROM");
    tool.out.doc["address"] = address;
    tool.out.doc["length"] = length;
    if (!o.file.empty()) {
        writeWholeFile(o.file, bytes);
        tool.out.note("read " + std::to_string(length) + " bytes into " + o.file);
        tool.out.doc["file"] = o.file;
    } else {
        dump(tool.out, static_cast<uint32_t>(address), bytes);
        tool.out.doc["data"] = hexBytes(bytes.data(), bytes.size(), "");
    }
}

struct WriteOptions {
    std::string address, file;
};

void runWrite(Tool& tool, const WriteOptions& o)
{
    const uint64_t address = parseNumber(o.address, "ADDR", kEepromBytes - 1);
    std::vector<uint8_t> bytes = readWholeFile(o.file, "EEPROM data", kMaxRequestBytes);
    if (bytes.empty()) throw usageError(o.file + " is empty: nothing to write");
    checkRange(address, bytes.size());
    const InterruptNote note("the EEPROM range may be partly written");
    tool.card().check(tool.card().device().progEEProm(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                      static_cast<uint32_t>(address)),
                      "writing the EEPROM");
    tool.out.note("wrote " + std::to_string(bytes.size()) + " bytes at " +
                  hexWord(static_cast<uint32_t>(address), 4));
    tool.out.doc["address"] = address;
    tool.out.doc["length"] = bytes.size();
    tool.out.doc["file"] = o.file;
}

void addEeprom(CLI::App& app, Tool&)
{
    auto* eeprom = app.add_subcommand("eeprom", "Read or write the card's EEPROM (64 KiB)");
    eeprom->require_subcommand(1);

    auto r = std::make_shared<ReadOptions>();
    auto* read = eeprom->add_subcommand("read", "Read LEN bytes from ADDR: a hex dump, or raw into FILE");
    read->add_option("ADDR", r->address, "First byte (0 to 0xffff)")->required();
    read->add_option("LEN", r->length, "Number of bytes (1 to 65535)")->required();
    read->add_option("-o,--output", r->file, "Write the bytes to FILE instead")->type_name("FILE");
    onChosen(*read, [r](Tool& tool) { runRead(tool, *r); });

    auto w = std::make_shared<WriteOptions>();
    auto* write = eeprom->add_subcommand("write", "Write the bytes of FILE from ADDR on");
    write->add_option("ADDR", w->address, "First byte (0 to 0xffff)")->required();
    write->add_option("FILE", w->file, "The bytes to write (at most 65535)")->required()->check(CLI::ExistingFile);
    onChosen(*write, [w](Tool& tool) { runWrite(tool, *w); });
}

const CommandGroup group{60, &addEeprom};

}  // namespace
}  // namespace kelcard
