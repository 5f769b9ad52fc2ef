// load FILE: configures the FPGA from a raw configuration stream (.rbf), with
// a progress bar on a terminal.
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "fpga_version.h"
#include "image_file.h"
#include "progress_bar.h"

#include <chrono>
#include <cstdio>

namespace kelcard {
namespace {

constexpr uint64_t kMaxStreamBytes = 0xFFFFFFFFu;
// How often the library reports progress: every 32 KiB of the stream.
constexpr uint32_t kProgressEveryChunks = 64;

struct LoadOptions {
    std::string file;
};

void loadRawStream(Tool& tool, const std::string& file, const std::vector<uint8_t>& stream)
{
    CardSession& session = tool.card();
    CardDevice& card = session.device();
    ProgressBar bar("Loading", stream.size(), tool.out.quiet);
    card.setProgressCallback(&ProgressBar::callback, &bar, kProgressEveryChunks);
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = card.progOneFpga(stream.data(), static_cast<uint32_t>(stream.size()));
    card.setProgressCallback(nullptr, nullptr, 0);
    bar.finish();
    if (interrupted.load()) throw ToolError(kExitInterrupted, "interrupted: the FPGA is not configured");
    session.check(result, "configuring the FPGA from " + file);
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
    if (bytes.empty()) throw usageError(options.file + " is empty; a configuration stream has bytes");
    switch (classifyImage(bytes)) {
    case ImageKind::Text:
        throw usageError(options.file + " is text (an Intel HEX file?), not an FPGA configuration stream");
    case ImageKind::Container:
        throw usageError(options.file + " is an FPGA image container; this kel-card loads raw configuration "
                                        "streams (.rbf) only");
    case ImageKind::RawStream:
        tool.out.doc["kind"] = "raw";
        loadRawStream(tool, options.file, bytes);
        return;
    }
}

void addLoad(CLI::App& app, Tool&)
{
    auto options = std::make_shared<LoadOptions>();
    auto* load = app.add_subcommand("load", "Configure the FPGA from FILE: a raw configuration stream (.rbf)");
    load->add_option("FILE", options->file, "The configuration stream")->required()->check(CLI::ExistingFile);
    onChosen(*load, [options](Tool& tool) { runLoad(tool, *options); });
}

const CommandGroup group{40, &addLoad};

}  // namespace
}  // namespace kelcard
