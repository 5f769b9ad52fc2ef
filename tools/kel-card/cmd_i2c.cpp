// i2c read DEVICE LEN [--reg R], i2c write DEVICE BYTE...: the card's I2C bus.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"

namespace kelcard {
namespace {

// Implements the i2c command, which reads from or writes to one device on the card's bus with a
// single device call per run. Arguments arrive as text and pass through parseNumber with an upper
// limit, which is what makes the later casts to narrower types lossless. A read takes one of two
// paths: plain, or with a register number that is sent in the same call as the read. The results
// go out as hex text or a note, and as numbers in the JSON document.
constexpr uint64_t kMaxDevice = 0xFF;       // the low 8 bits travel in the request
constexpr uint64_t kMaxRequestBytes = 65535;

// The fields stay text until runRead converts them, which lets parseNumber be told the argument's
// name along with its limit. An empty reg means that --reg was not given.
struct ReadOptions {
    std::string device, length, reg;
};

void runRead(Tool& tool, const ReadOptions& o)
{
    const uint32_t device = static_cast<uint32_t>(parseNumber(o.device, "DEVICE", kMaxDevice));
    const uint64_t length = parseNumber(o.length, "LEN", kMaxRequestBytes);
    // parseNumber is given only an upper limit, so zero is refused here. Otherwise an empty
    // vector, whose data() may be null, would go to the device call.
    if (length == 0) throw usageError("LEN must be at least 1");
    std::vector<uint8_t> bytes(length);
    CardSession& session = tool.card();
    // The test is on the text and not on a number, because register 0 is a valid choice: "--reg 0"
    // gives a non-empty string and takes the other branch.
    if (o.reg.empty()) {
        session.check(session.device().readI2C(bytes.data(), static_cast<uint32_t>(length), device),
                      "reading I2C device " + hexWord(device, 2));
    } else {
        const uint8_t reg = static_cast<uint8_t>(parseNumber(o.reg, "--reg", 0xFF));
        session.check(session.device().writeReadI2C(bytes.data(), static_cast<uint32_t>(length), reg, device),
                      "reading I2C device " + hexWord(device, 2) + " register " + hexWord(reg, 2));
        // This field exists only for reads with --reg, so a reader of the JSON must not count on
        // it.
        tool.out.doc["register"] = reg;
    }
    tool.out.data(hexBytes(bytes.data(), bytes.size()));
    tool.out.doc["device"] = device;
    tool.out.doc["data"] = bytes;
}

struct WriteOptions {
    std::string device;
    std::vector<std::string> bytes;
};

void runWrite(Tool& tool, const WriteOptions& o)
{
    const uint32_t device = static_cast<uint32_t>(parseNumber(o.device, "DEVICE", kMaxDevice));
    std::vector<uint8_t> bytes;
    // The limit of 0xFF keeps each cast exact. All bytes are converted before the card is used, so
    // one bad BYTE means that nothing is written.
    for (const auto& text : o.bytes) bytes.push_back(static_cast<uint8_t>(parseNumber(text, "BYTE", 0xFF)));
    // The limit is on the number of bytes after conversion, not on the length of the typed text.
    if (bytes.size() > kMaxRequestBytes) throw usageError("at most 65535 bytes go in one I2C write");
    tool.card().check(tool.card().device().writeI2C(bytes.data(), static_cast<uint32_t>(bytes.size()), device),
                      "writing I2C device " + hexWord(device, 2));
    tool.out.note("wrote " + std::to_string(bytes.size()) + " byte(s) to I2C device " + hexWord(device, 2));
    tool.out.doc["device"] = device;
    tool.out.doc["data"] = bytes;
}

void addI2c(CLI::App& app, Tool&)
{
    auto* i2c = app.add_subcommand("i2c", "Read or write a device on the card's I2C bus");
    i2c->require_subcommand(1);

    auto r = std::make_shared<ReadOptions>();
    auto* read = i2c->add_subcommand("read", "Read LEN bytes from DEVICE (with --reg: write register R first)");
    read->add_option("DEVICE", r->device, "Device address (0 to 0xff)")->required();
    read->add_option("LEN", r->length, "Number of bytes")->required();
    read->add_option("--reg", r->reg, "Register to select before reading")->type_name("R");
    onChosen(*read, [r](Tool& tool) { runRead(tool, *r); });

    auto w = std::make_shared<WriteOptions>();
    auto* write = i2c->add_subcommand("write", "Write BYTE... to DEVICE");
    write->add_option("DEVICE", w->device, "Device address (0 to 0xff)")->required();
    // BYTE is bound to a vector and takes the words left after DEVICE, so DEVICE has to be added
    // first: in "i2c write 0x50 1 2" the device is 0x50 and the bytes are 1 and 2.
    write->add_option("BYTE", w->bytes, "The bytes, in order (the first is usually a register number)")
        ->required();
    onChosen(*write, [w](Tool& tool) { runWrite(tool, *w); });
}

const CommandGroup group{70, &addI2c};

}  // namespace
}  // namespace kelcard
