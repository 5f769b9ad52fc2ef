// reg: FPGA registers, written the way setpci takes them: ADDR[.COUNT] reads
// COUNT registers from ADDR, ADDR=VALUE[,VALUE...] writes from ADDR on.
// Addresses and values are hexadecimal (0x optional), COUNT is decimal.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "registers/register_command.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kelcard {
namespace {

constexpr uint64_t kLastAddress = quor::regcmd::kMaxAddress;
constexpr uint64_t kMaxCount = 65536;  // one command per register: more takes minutes
// Words per library call: a long run shows its values as they come and stops
// soon after Ctrl-C (a register exchange takes about a quarter millisecond).
constexpr uint32_t kWordsPerCall = 256;

// One parsed argument. A read leaves values empty and takes count from the text, or 1 for a bare
// ADDR; in a write, count equals values.size().
struct Operation {
    bool write = false;
    uint32_t address = 0;
    uint32_t count = 1;
    std::vector<uint32_t> values;
};

// Empty parts are kept and the result has at least one element: "1,,2" gives "1", "", "2", and an
// empty text gives one empty string. So "10=" hands an empty string to parseHex instead of
// becoming a write of no words.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Cuts at '=' first and looks for the dot only in front of it. "100.4" becomes a read of 4
// registers from 0x100, and "100=1,2" a write of two words from 0x100. Where a separator is
// absent, find gives npos and substr then takes the whole text.
Operation parse(const std::string& text, bool fixed)
{
    Operation op;
    const size_t equals = text.find('=');
    const std::string head = text.substr(0, equals);
    const size_t dot = head.find('.');
    op.address = static_cast<uint32_t>(parseHex(head.substr(0, dot), "register address", kLastAddress));
    if (equals != std::string::npos) {
        if (dot != std::string::npos) throw usageError("'" + text + "': a write takes no .COUNT; list the values");
        op.write = true;
        for (const std::string& value : split(text.substr(equals + 1), ','))
            op.values.push_back(static_cast<uint32_t>(parseHex(value, "register value", 0xFFFFFFFF)));
        op.count = static_cast<uint32_t>(op.values.size());
    } else if (dot != std::string::npos) {
        op.count = static_cast<uint32_t>(parseNumber(head.substr(dot + 1), "register count", kMaxCount));
        if (op.count == 0) throw usageError("'" + text + "': the count must be at least 1");
    }
    // The card library refuses a run whose ADDR + COUNT - 1 passes the last
    // address also with --fixed: refuse it here, before anything is sent.
    if (!quor::regcmd::runFits(op.address, op.count))
        throw usageError("'" + text + "' runs past the last register address 0x1ffffff" +
                         (fixed ? " (the card library checks ADDR + COUNT - 1 also with --fixed)" : ""));
    return op;
}

void runReg(Tool& tool, const std::vector<std::string>& texts, bool fixed)
{
    std::vector<Operation> ops;
    // All operations are parsed before the first one runs, so a mistake in the last argument is
    // refused before earlier writes have changed registers.
    for (const auto& text : texts) ops.push_back(parse(text, fixed));

    CardSession& session = tool.card();
    nlohmann::json reads = nlohmann::json::array(), writes = nlohmann::json::array();
    for (const Operation& op : ops) {
        const std::string where = "register " + hexWord(op.address, 7);
        if (op.write) {
            // A list of 600 words goes out as calls of 256, 256 and 88.
            for (uint32_t done = 0; done < op.count; done += kWordsPerCall) {
                stopIfInterrupted();
                const uint32_t n = std::min(kWordsPerCall, op.count - done);
                // The data pointer advances in both modes, but the address only without --fixed.
                // For 600 words at 0x100 the calls start at 0x100, 0x200 and 0x300; with --fixed
                // all three use 0x100.
                session.check(session.device().writeFpga(op.values.data() + done, n,
                                                         fixed ? op.address : op.address + done, fixed),
                              "writing " + where);
            }
            tool.out.verbose("wrote " + std::to_string(op.count) + " word(s) at " + where);
            writes.push_back({{"address", op.address}, {"values", op.values}});
        } else {
            // Sized for the whole run, because each batch lands at its own offset and the complete
            // list goes into the JSON document afterwards.
            std::vector<uint32_t> values(op.count);
            for (uint32_t done = 0; done < op.count; done += kWordsPerCall) {
                stopIfInterrupted();
                const uint32_t n = std::min(kWordsPerCall, op.count - done);
                session.check(session.device().readFpga(values.data() + done, n,
                                                        fixed ? op.address : op.address + done, fixed),
                              "reading " + where);
                for (uint32_t i = done; i < done + n; ++i) {
                    char line[32];
                    // With --fixed each line repeats the one address, as the words came from the
                    // same register. Seven digits, the separator and eight digits make 17
                    // characters, well within the buffer.
                    std::snprintf(line, sizeof line, "%07x: %08x", fixed ? op.address : op.address + i, values[i]);
                    tool.out.data(line);
                }
                tool.out.flush();
            }
            reads.push_back({{"address", op.address}, {"values", values}});
        }
        stopIfInterrupted();
    }
    // The document gets these fields only once all operations are through. If one throws, neither
    // the reads nor the writes done before it appear there.
    tool.out.doc["fixed"] = fixed;
    tool.out.doc["reads"] = reads;
    tool.out.doc["writes"] = writes;
}

void addReg(CLI::App& app, Tool&)
{
    auto* reg = app.add_subcommand("reg", "Read or write FPGA registers: ADDR[.COUNT] reads, ADDR=VALUE[,VALUE...] "
                                          "writes (ADDR and VALUE hexadecimal, COUNT decimal)");
    // Shared with the lambda because parsing fills both objects and the run reads them after
    // addReg has returned.
    auto texts = std::make_shared<std::vector<std::string>>();
    auto fixed = std::make_shared<bool>(false);
    reg->add_option("OPERATION", *texts, "ADDR[.COUNT] or ADDR=VALUE[,VALUE...], done in order")->required();
    reg->add_flag("--fixed", *fixed, "Use the same address for every word (a FIFO register)");
    onChosen(*reg, [texts, fixed](Tool& tool) { runReg(tool, *texts, *fixed); });
}

// Order 30 puts this group ahead of prom, which registers with 50.
const CommandGroup group{30, &addReg};

}  // namespace
}  // namespace kelcard
