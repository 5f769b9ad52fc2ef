// kel-card: the KEL card from the command line. Global options pick the card
// and the output; each subcommand is one job (see commands.h for how they
// come in).
#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "progress_bar.h"
#include "quorusb/version.h"
#include "unknown_command.h"
#include "../system_texts.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace kelcard;

const std::string kFooter = std::string(R"(Exit codes:
  0    done
  1    the card reported a failure (its error text is on stderr)
  2    usage: bad arguments, or a file that is not what it claims to be
  3    no card (or not the one asked for, or it went away)
)") + kel::texts::kCardExitNoAccess + R"(  130  interrupted (Ctrl-C)

Environment:
)" + kel::texts::kCardEnvironment + R"(  QUORUSB_SIM_*                settings of the simulated card

See kel-card(1) for every command.)";

// Refuses a capture file that cannot be written before the card is touched:
// the card library would only warn at its first transfer and go on without one.
void checkCaptureFile(const std::string& path)
{
    if (!path.empty()) checkWritable(path, "--capture");
}

// The command chosen, with its errors turned into the message, the JSON
// document and the exit code.
int runCommand(Tool& tool, const std::string& capture)
{
    try {
        checkCaptureFile(capture);
        // Before the card library opens a capture.
        if (!capture.empty()) setenv("QUORUSB_CAPTURE", capture.c_str(), 1);
        chosenCommand()(tool);
        stopIfInterrupted();
        // After Ctrl-C the main thread may have ended the command already.
        if (!claimCommandEnd()) return kExitInterrupted;
        tool.out.finish();
        return kExitDone;
    } catch (const ToolError& e) {
        // Whatever went wrong after Ctrl-C went wrong because of it.
        const ToolError error = interrupted.load() && e.exitCode() != kExitInterrupted ? interruptedError() : e;
        if (!claimCommandEnd()) return error.exitCode();
        std::fprintf(stderr, "kel-card: %s\n", error.what());
        // Scripts get their one document also when the command failed.
        if (tool.out.json) {
            nlohmann::json doc{{"exit_code", error.exitCode()}, {"message", error.what()}};
            const auto* failure = dynamic_cast<const CardFailure*>(&e);
            if (failure && !interrupted.load()) doc["card_error"] = failure->code();
            tool.out.doc["error"] = doc;
            tool.out.finish();
        }
        return error.exitCode();
    } catch (const std::exception& e) {
        const int code = interrupted.load() ? kExitInterrupted : kExitCardFailure;
        if (!claimCommandEnd()) return code;
        std::fprintf(stderr, "kel-card: %s\n", interrupted.load() ? interruptedError().what() : e.what());
        return code;
    }
}

void writeAll(int fd, const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// The end of a command that did not stop in time after Ctrl-C: the message
// and, for scripts, a document with the error alone (the command's own is
// still being filled on its thread).
void reportAbandoned(bool json, const std::string& message)
{
    writeAll(STDERR_FILENO, std::string(ProgressBar::lineOpen() ? "\n" : "") + "kel-card: " + message + "\n");
    if (json) {
        const nlohmann::json doc{{"error", {{"exit_code", kExitInterrupted}, {"message", message}}}};
        writeAll(STDOUT_FILENO, doc.dump(2) + "\n");
    }
}

std::string versionText()
{
    // The card library's version is the one this run loaded, not the one the
    // tool was built with.
    return std::string("kel-card ") + KEL_CARD_VERSION + "\nQuorUsb " + QuorUsbVersionString();
}

}  // namespace

int main(int argc, char** argv)
{
    Tool tool;
    CLI::App app{"kel-card: list, inspect and program KEL cards.\n"
                 "Numbers may be decimal or 0x-prefixed hexadecimal unless a command says otherwise.",
                 "kel-card"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", versionText(), "Show the versions of kel-card and the card library");

    bool sim = false;
    std::string capture;
    auto* card = app.add_option("--card", tool.choice.index, "Use card N (0-based, as `list` numbers them)")
                     ->type_name("N")
                     ->check(CLI::Range(0, 255));
    auto* serial = app.add_option("--serial", tool.choice.serial, "Use the card with serial number S")->type_name("S");
    auto* usb = app.add_option("--usb", tool.choice.usb, kel::texts::kCardUsbOption)->type_name("BUS:ADDR");
    // Refused before any card is looked at, whatever the command.
    if (kel::texts::kCardUsbRefused)
        usb->check(CLI::Validator([](std::string&) { return std::string(kel::texts::kCardUsbRefused); }, "", "usb"));
    card->excludes(serial, usb);
    serial->excludes(usb);
    app.add_flag("--sim", sim, "Use the simulated card (QUORUSB_BACKEND=sim)");
    app.add_option("--capture", capture, "Record every USB transfer to FILE (pcap, usbmon format)")
        ->type_name("FILE");
    app.add_flag("--json", tool.out.json, "Print one JSON document per command on stdout");
    app.add_flag("-q,--quiet", tool.out.quiet, "No progress bar and no notes; results and errors only");
    app.add_flag("-v,--verbose", tool.out.verbosity, "Tell what the tool is doing, on stderr");

    addAllCommands(app, tool);
    app.footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const std::string unknown = unknownCommandMessage(app);
        if (!unknown.empty()) {
            std::fprintf(stderr, "kel-card: %s\n", unknown.c_str());
            return kExitUsage;
        }
        const int printed = app.exit(e);
        return printed == 0 ? kExitDone : kExitUsage;
    }

    // Before the card library picks its backend.
    if (sim) setenv("QUORUSB_BACKEND", "sim", 1);

    tool.session = std::make_unique<CardSession>(tool.choice, tool.out);
    int exitCode = kExitDone;
    const bool json = tool.out.json;
    runInterruptible([&] { exitCode = runCommand(tool, capture); },
                     [json](const std::string& message) { reportAbandoned(json, message); });
    return exitCode;
}
