// load FILE: configures the FPGA from a raw configuration stream (.rbf) or
// from an FPGA image container (checked first: type, size, version against
// the running design; gen2 images go to the PROMs, gen3 images through the
// CPLD path), with a progress bar on a terminal.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "fpga/fpga_image.h"
#include "fpga_version.h"
#include "image_file.h"
#include "progress_bar.h"
#include "prom_pass.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kelcard {
namespace {

// Configures the FPGA from a file whose content, as judged by classifyImage, picks the route: text
// is refused, a raw stream goes straight to the FPGA, and a container is validated and compared
// with the running design first. The raw and gen3 loads share one order of steps: set the progress
// callback, load, clear the callback, look for an interrupt, judge the outcome, then read the
// version word back. A gen2 image is instead cut into pieces for successive PROMs, with no
// read-back of the version here. The 32-bit limit on the file size is what keeps the later casts
// of sizes exact.
constexpr uint64_t kMaxStreamBytes = 0xFFFFFFFFu;
constexpr const char* kNotConfigured = "the FPGA is not configured";

namespace img = quor::fpgaimage;

// force affects containers only: it overrides the comparison with the running design, which raw
// streams do not go through.
struct LoadOptions {
    std::string file;
    bool force = false;
};

// Refuses an image that is not for the running design, unless forced. An
// unconfigured FPGA runs no design: anything may go in.
void checkAgainstRunningDesign(Tool& tool, const std::vector<uint8_t>& image, bool force)
{
    CardSession& session = tool.card();
    CardDevice& card = session.device();
    uint8_t done = 0;
    session.check(card.readFpgaDonePin(&done, 1), "reading the FPGA done pin");
    if (!done) return;
    const int32_t result = card.checkFpgaVersion(image.data(), static_cast<uint32_t>(image.size()));
    // Stored before the result is judged, so the field is set for refused and forced loads too.
    tool.out.doc["version_check"] = result;
    // A different version of the same design is no obstacle to loading, so QUOR_ERR_UPDATE_NEEDED
    // passes just like QUOR_OK.
    if (result == QUOR_OK || result == QUOR_ERR_UPDATE_NEEDED) return;
    if (result == QUOR_ERR_PARAMETER) {
        // --force overrides this one verdict only. Other failures, such as a broken transfer,
        // still reach the check at the end.
        if (force) {
            tool.out.note("the image is for another design or image type than the running one; loading anyway (--force)");
            return;
        }
        throw ToolError(kExitCardFailure, "the image is for another design or image type than the one running "
                                          "(see `kel-card info`); --force loads it anyway");
    }
    session.check(result, "comparing the image with the running design");
}

// A configuration run that ended with the FPGA's done pin low. A card pulled
// out under the load ends the same way: the listing tells the two apart.
[[noreturn]] void notConfigured(CardSession& session, const std::string& file, int32_t code)
{
    const std::string what = "configuring the FPGA from " + file;
    const std::string why = what + ": the FPGA's done pin never rose, so " + file +
                            " is not a configuration stream for this card's FPGA, or it is damaged; check the "
                            "file, then load it again";
    // QUOR_OK comes from the gen3 load, where the call itself succeeded and only the done pin
    // showed the failure, so there is no card error number to quote.
    if (code == QUOR_OK) throw ToolError(kExitCardFailure, why);
    // For a card that is no longer attached, the message blaming the file would mislead, so the
    // plain code is reported. The throw after it also keeps the [[noreturn]] promise, since
    // returning from here would be undefined behaviour.
    if (!session.stillAttached()) session.check(code, what);
    throw CardFailure(code, why + " (card error " + std::to_string(code) + ")");
}

// A checked image's payload is exactly what its type names: the rest of the file.
void loadGen2(Tool& tool, const std::vector<uint8_t>& image, uint32_t headerLength, uint8_t type)
{
    // The subtraction cannot wrap, because loadContainer gets here only after checkImage has
    // accepted the length as header plus payload.
    const uint32_t payload = static_cast<uint32_t>(image.size()) - headerLength;
    // The image type doubles as the number of the first PROM, and later pieces go to the numbers
    // after it.
    uint8_t prom = type;
    nlohmann::json proms = nlohmann::json::array();
    // offset counts within the payload, without the header. If a payload is two and a half pieces
    // long and the type is 1, PROMs 1 and 2 get full pieces and PROM 3 gets the remaining half.
    for (uint32_t offset = 0; offset < payload; offset += img::kPromPieceBytes, ++prom) {
        const uint32_t piece = std::min(payload - offset, img::kPromPieceBytes);
        const int32_t result = writePromShown(tool, image.data() + headerLength + offset, piece, prom);
        // Each piece is checked before the next is written, so a failure stops the loop and names
        // its PROM. The PROMs before it already hold their new content.
        tool.card().check(result, "writing PROM " + std::to_string(prom));
        tool.out.note("PROM " + std::to_string(prom) + ": " + std::to_string(piece) + " bytes written");
        proms.push_back({{"prom", prom}, {"bytes", piece}});
    }
    tool.out.doc["proms"] = proms;
}

void loadGen3(Tool& tool, const std::string& file, const std::vector<uint8_t>& image)
{
    CardSession& session = tool.card();
    CardDevice& card = session.device();
    const InterruptNote note(kNotConfigured);
    tool.out.note("loading " + file + " into the FPGA...");
    // The bar runs to the size of the FPGA configuration and not to image.size(), which also
    // counts the container's header.
    ProgressBar bar("Loading", img::FPGA_EP4SGX530_IMGSIZE, tool.out.quiet);
    card.setProgressCallback(&ProgressBar::callback, &bar, kProgressEveryChunks);
    const int32_t result = card.progGen3Fpga(image.data(), static_cast<uint32_t>(image.size()));
    // bar is a local object, and the card still holds its address. Clearing the callback before
    // anything below can throw or return keeps the card from calling into a destroyed bar.
    card.setProgressCallback(nullptr, nullptr, 0);
    bar.finish();
    // Asked before the result is judged, so that a load ended by Ctrl-C is not blamed on the card
    // or the file.
    stopIfInterrupted();
    session.check(result, "configuring the FPGA from " + file);
    // The gen3 run reports no failure of its own: the done pin tells.
    uint8_t done = 0;
    session.check(card.readFpgaDonePin(&done, 1), "reading the FPGA done pin");
    // A low pin goes to notConfigured with QUOR_OK, as the device call has already passed its own
    // check.
    if (!done) notConfigured(session, file, QUOR_OK);
    uint32_t word = 0;
    session.check(card.readFpga(&word, 1, 0, 0), "reading FPGA_VERSION");
    const FpgaVersion version = FpgaVersion::decode(word);
    tool.out.note("FPGA configured from " + file);
    tool.out.note("FPGA_VERSION " + hexWord(word) + ": " + version.text());
    tool.out.doc["configured"] = true;
    tool.out.doc["fpga_version"] = version.json(word);
}

void loadContainer(Tool& tool, const LoadOptions& options, const std::vector<uint8_t>& image)
{
    img::ImageHeader header;
    const int32_t check = img::checkImage(image.data(), image.size(), &header);
    // A missing signature gets its own message because the file is then no container at all; the
    // other failures mean a container with wrong content.
    if (check == img::kImageBadSignature)
        throw usageError(options.file + " is not an FPGA image (no header signature)");
    if (check != img::kImageGood)
        throw usageError(options.file + " is not a valid FPGA image: the fixed header byte, the image type or the "
                                        "file's length (header plus the payload its type names) is wrong");
    // The header fields are used only from here on, after checkImage has accepted them.
    tool.out.doc["kind"] = "container";
    tool.out.doc["image_type"] = header.type;
    tool.out.doc["image_version"] = FpgaVersion::decode(header.versionWord).json(header.versionWord);
    // This has to come before both loaders: once one of them starts, the old configuration or PROM
    // content is being replaced.
    checkAgainstRunningDesign(tool, image, options.force);
    // Anything that is not gen3 is treated as a gen2 PROM image, which relies on checkImage having
    // refused unknown types.
    if (header.type == img::kTypeGen3)
        loadGen3(tool, options.file, image);
    else
        loadGen2(tool, image, header.headerLength, header.type);
}

void loadRawStream(Tool& tool, const std::string& file, const std::vector<uint8_t>& stream)
{
    CardSession& session = tool.card();
    CardDevice& card = session.device();
    const InterruptNote note(kNotConfigured);
    tool.out.note("loading " + file + " into the FPGA (" + std::to_string(stream.size()) + " bytes)...");
    ProgressBar bar("Loading", stream.size(), tool.out.quiet);
    card.setProgressCallback(&ProgressBar::callback, &bar, kProgressEveryChunks);
    // steady_clock only moves forward, so a change of the system time during the load cannot
    // distort the duration.
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = card.progOneFpga(stream.data(), static_cast<uint32_t>(stream.size()));
    card.setProgressCallback(nullptr, nullptr, 0);
    bar.finish();
    stopIfInterrupted();
    // For a raw stream a transfer error is how a done pin that stayed low shows itself, so it gets
    // the longer explanation. Other codes go to the ordinary check below.
    if (result == QUOR_ERR_TRANSFER) notConfigured(session, file, result);
    session.check(result, "configuring the FPGA from " + file);
    // Taken before the version register is read, so the time shown covers the load and not the
    // read-back.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    uint32_t word = 0;
    session.check(card.readFpga(&word, 1, 0, 0), "reading FPGA_VERSION");
    const FpgaVersion version = FpgaVersion::decode(word);
    char line[128];
    std::snprintf(line, sizeof line, "FPGA configured from %s (%zu bytes, %.1f s)", file.c_str(), stream.size(),
                  seconds);
    tool.out.note(line);
    tool.out.note("FPGA_VERSION " + hexWord(word) + ": " + version.text());
    tool.out.doc["configured"] = true;
    tool.out.doc["fpga_version"] = version.json(word);
}

void runLoad(Tool& tool, const LoadOptions& options)
{
    const std::vector<uint8_t> bytes = readWholeFile(options.file, "image", kMaxStreamBytes);
    tool.out.doc["file"] = options.file;
    tool.out.doc["bytes"] = bytes.size();
    // Refused before classifyImage, which therefore always has at least one byte to judge.
    if (bytes.empty()) throw usageError(options.file + " is empty; a configuration stream has bytes");
    // Each case either throws or returns, so none falls through into the next.
    switch (classifyImage(bytes)) {
    case ImageKind::Text:
        throw usageError(options.file + " is text (an Intel HEX file?), not an FPGA configuration stream");
    case ImageKind::Container:
        loadContainer(tool, options, bytes);
        return;
    case ImageKind::RawStream:
        tool.out.doc["kind"] = "raw";
        loadRawStream(tool, options.file, bytes);
        return;
    }
}

void addLoad(CLI::App& app, Tool&)
{
    auto options = std::make_shared<LoadOptions>();
    auto* load = app.add_subcommand("load", "Configure the FPGA from FILE: a raw configuration stream (.rbf), or an "
                                            "image container (gen2 into the PROMs, gen3 into the FPGA)");
    load->add_option("FILE", options->file, "The stream or image")->required()->check(CLI::ExistingFile);
    load->add_flag("--force", options->force, "Load an image made for another design or image type than the running one");
    onChosen(*load, [options](Tool& tool) { runLoad(tool, *options); });
}

const CommandGroup group{40, &addLoad};

}  // namespace
}  // namespace kelcard
