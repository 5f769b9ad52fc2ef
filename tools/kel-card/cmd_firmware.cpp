// firmware version | check FILE | run HEXFILE | update EEPROM LOADER FLASH:
// the card's microcontroller firmware.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "firmware/firmware_image.h"
#include "firmware/intel_hex.h"

#include <cstring>

namespace kelcard {
namespace {

// Implements the firmware command, whose four subcommands show, compare, start or replace the
// microcontroller's program. Files are read and vetted on the host first, by imageVersion for the
// header of a firmware image and by loaderText for Intel HEX, so a bad file ends the command
// before the card is asked anything. The device calls come after that, and their result codes go
// to CardSession::check with a phrase naming the step. addFirmware only declares options and
// handlers; the parsed paths reach the handlers through shared pointers.
constexpr uint64_t kMaxFileBytes = 16u * 1024 * 1024;
constexpr uint64_t kMaxEepromImageBytes = 65535;  // one request carries the whole image

uint32_t runningVersion(CardSession& session)
{
    uint8_t bytes[4] = {};
    session.check(session.device().readFirmwareVersion(bytes, sizeof bytes), "reading the firmware version");
    uint32_t version = 0;
    // memcpy avoids reading a byte array through a uint32_t pointer, which would break the
    // aliasing and alignment rules. No byte swap is applied here, unlike the big-endian version in
    // a file, so runCheck can print both as plain integers.
    std::memcpy(&version, bytes, sizeof version);  // the library hands back a host-order word
    return version;
}

// A firmware image file: the header magic, then its version big-endian.
uint32_t imageVersion(const std::vector<uint8_t>& image, const std::string& file)
{
    uint32_t version = 0;
    // The version is returned only after HeaderCheck::Ok, so the initial 0 never reaches a caller
    // as if it were the version of a bad file.
    if (quor::fwimage::parseHeader(image.data(), image.size(), version) != quor::fwimage::HeaderCheck::Ok)
        throw usageError(file + " is not a firmware image (it lacks the header 12 34 55 aa)");
    return version;
}

// Intel HEX text the card can load, read by the card library's own rules:
// refused here, before the 8051 is held in reset, when a record is too long
// for the card or cannot be read.
std::vector<uint8_t> loaderText(const std::string& file)
{
    std::vector<uint8_t> text = readWholeFile(file, "Intel HEX file", kMaxFileBytes);
    // This pass only proves that the text can be read. The parsed records are dropped and the text
    // itself is returned, because the device calls take the text.
    quor::ihex::Reader reader(text.data(), text.size());
    quor::ihex::Record record;
    size_t records = 0;
    // The loop ends at End or by a throw. As records counts only the good ones so far, the failing
    // one is records + 1: after two good records, a bad third is reported as record 3.
    for (;;) {
        const quor::ihex::ReadResult result = reader.next(record);
        if (result == quor::ihex::ReadResult::End) break;
        if (result == quor::ihex::ReadResult::TooLong)
            throw usageError(file + ": record " + std::to_string(records + 1) +
                             " holds more than 16 data bytes, and the card loads at most 16 per record. "
                             "Re-record the file at 16 bytes: srec_cat " + file +
                             " -Intel -o OUT.hex -Intel -Output_Block_Size=16");
        if (result == quor::ihex::ReadResult::Malformed)
            throw usageError(file + ": record " + std::to_string(records + 1) + " is not Intel HEX");
        ++records;
    }
    // A file for which the reader reports End at once gets through the loop without an error, so
    // the count is what refuses it.
    if (records == 0) throw usageError(file + " holds no Intel HEX records");
    return text;
}

void runVersion(Tool& tool)
{
    const uint32_t version = runningVersion(tool.card());
    tool.out.data(hexWord(version));
    // The JSON field holds the number itself, while the text line shows it through hexWord.
    tool.out.doc["version"] = version;
}

void runCheck(Tool& tool, const std::string& file)
{
    const std::vector<uint8_t> image = readWholeFile(file, "firmware image", kMaxFileBytes);
    const uint32_t fileVersion = imageVersion(image, file);
    CardSession& session = tool.card();
    // The cast to 32 bits relies on the limit given to readWholeFile: 16 MiB is 16777216 bytes,
    // far below the 32-bit maximum.
    const int32_t result = session.device().checkFirmwareVersion(image.data(), static_cast<uint32_t>(image.size()));
    // Two results are answers and not failures: QUOR_OK for the same version and
    // QUOR_ERR_UPDATE_NEEDED for a different one. Other codes go to check at once, before a
    // comparison is printed that they would make meaningless.
    if (result != QUOR_OK && result != QUOR_ERR_UPDATE_NEEDED) session.check(result, "checking " + file);
    const uint32_t running = runningVersion(session);
    tool.out.doc["file_version"] = fileVersion;
    tool.out.doc["running_version"] = running;
    tool.out.doc["same"] = result == QUOR_OK;
    tool.out.data(std::string(result == QUOR_OK ? "same: " : "update needed: ") + file + " holds " +
                  hexWord(fileVersion) + ", the card runs " + hexWord(running));
    // The result is checked again after the report, so that a difference still ends the command
    // with a failing exit status although both versions have been printed. Moving this up would
    // lose the report.
    session.check(result, "checking " + file);
}

void runRun(Tool& tool, const std::string& file)
{
    const std::vector<uint8_t> text = loaderText(file);
    // Declared after the file has been vetted, because its warning is true only once the card is
    // about to be touched. It stays in force until the function returns.
    const InterruptNote note("the microcontroller may be left held in reset; run the program again, or replug "
                             "the card");
    tool.card().check(tool.card().device().runFirmware(text.data(), static_cast<uint32_t>(text.size())),
                      "running " + file);
    tool.out.note("running " + file);
    tool.out.doc["file"] = file;
}

// The three paths sit in one object so that the update handler needs to capture a single shared
// pointer.
struct UpdateFiles {
    std::string eeprom, loader, flash;
};

// The three files are all loaded and vetted before the one device call, so a missing header or a
// bad HEX record in the last of them leaves the card as it was.
void runUpdate(Tool& tool, const UpdateFiles& f)
{
    // Only the size of the EEPROM image is limited here; its content is passed on without being
    // parsed.
    const std::vector<uint8_t> eeprom = readWholeFile(f.eeprom, "EEPROM image", kMaxEepromImageBytes);
    const std::vector<uint8_t> loader = loaderText(f.loader);
    const std::vector<uint8_t> flash = readWholeFile(f.flash, "firmware image", kMaxFileBytes);
    // This call matters for its check as much as for its value: a flash file without the header
    // stops the update here.
    const uint32_t version = imageVersion(flash, f.flash);
    const InterruptNote note("the EEPROM and the flash may be partly written; run the update again before the "
                             "card restarts");
    tool.card().check(tool.card().device().updateFirmware(eeprom.data(), static_cast<uint32_t>(eeprom.size()),
                                                          loader.data(), static_cast<uint32_t>(loader.size()),
                                                          flash.data(), static_cast<uint32_t>(flash.size())),
                      "updating the firmware");
    // The version reported is the one from the FLASH file, not one read back from the card, since
    // the loader is what runs at this point.
    tool.out.note("firmware " + hexWord(version) + " written; the loader runs until the card restarts");
    tool.out.doc["version"] = version;
}

void addFirmware(CLI::App& app, Tool&)
{
    auto* fw = app.add_subcommand("firmware", "The microcontroller's firmware: version, check, run, update");
    // CLI11 then wants exactly one subcommand, so a bare "firmware" is refused while the command
    // line is parsed.
    fw->require_subcommand(1);
    onChosen(*fw->add_subcommand("version", "Show the running firmware's version"), runVersion);

    // CLI11 writes the argument into this string during parsing, after addFirmware has returned. A
    // local variable would be gone by then; the copy of the shared pointer in the handler keeps
    // the string alive.
    auto checkFile = std::make_shared<std::string>();
    auto* check = fw->add_subcommand("check", "Compare a firmware image FILE with the running firmware "
                                              "(exit 1 with \"Update is needed\" when they differ)");
    check->add_option("FILE", *checkFile, "Firmware image file")->required()->check(CLI::ExistingFile);
    onChosen(*check, [checkFile](Tool& tool) { runCheck(tool, *checkFile); });

    auto hexFile = std::make_shared<std::string>();
    auto* run = fw->add_subcommand("run", "Load an Intel HEX program (records of at most 16 bytes) and start it");
    run->add_option("HEXFILE", *hexFile, "Intel HEX file")->required()->check(CLI::ExistingFile);
    onChosen(*run, [hexFile](Tool& tool) { runRun(tool, *hexFile); });

    auto files = std::make_shared<UpdateFiles>();
    auto* update = fw->add_subcommand("update", "Start the LOADER, write EEPROM to the EEPROM and FLASH to the flash");
    // Positional arguments are filled in the order they are added here, so reordering these three
    // calls would change which file goes to the EEPROM, the loader and the flash.
    update->add_option("EEPROM", files->eeprom, "EEPROM image (at most 65535 bytes)")->required()->check(CLI::ExistingFile);
    update->add_option("LOADER", files->loader, "Loader program, Intel HEX")->required()->check(CLI::ExistingFile);
    update->add_option("FLASH", files->flash, "Firmware image file")->required()->check(CLI::ExistingFile);
    onChosen(*update, [files](Tool& tool) { runUpdate(tool, *files); });
}

const CommandGroup group{100, &addFirmware};

}  // namespace
}  // namespace kelcard
