// kel-card: the KEL card from the command line. Global options pick the card
// and the output; each subcommand is one job (see commands.h for how they
// come in).
#include "commands.h"
#include "exit_codes.h"
#include "quorusb/version.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using namespace kelcard;

const char* const kFooter = R"(Exit codes:
  0    done
  1    the card reported a failure (its error text is on stderr)
  2    usage: bad arguments, or a file that is not what it claims to be
  3    no card (or not the one asked for)
  4    no permission to open the card (install udev/60-quorusb.rules), or the card is busy
  130  interrupted (Ctrl-C)

Environment:
  QUORUSB_BACKEND=libusb|sim   which cards to use (--sim sets sim)
  QUORUSB_CAPTURE=FILE         record every USB transfer as pcap (--capture sets it)
  QUORUSB_USB_IDS=GUID=VVVV:PPPP  the USB IDs of your cards
  QUORUSB_SIM_*                settings of the simulated card

See kel-card(1) for every command.)";

void onInterrupt(int)
{
    // A second Ctrl-C does not wait for the operation to reach a chunk edge.
    if (interrupted.exchange(true)) _exit(kExitInterrupted);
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
    auto* usb = app.add_option("--usb", tool.choice.usb, "Use the card at USB bus BUS, address ADDR")
                    ->type_name("BUS:ADDR");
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
        const int printed = app.exit(e);
        return printed == 0 ? kExitDone : kExitUsage;
    }

    // Before the card library picks its backend or opens a capture.
    if (sim) setenv("QUORUSB_BACKEND", "sim", 1);
    if (!capture.empty()) setenv("QUORUSB_CAPTURE", capture.c_str(), 1);

#if defined(_WIN32)
    // Ctrl-C arrives as SIGINT through the C runtime there.
    std::signal(SIGINT, &onInterrupt);
#else
    struct sigaction action {};
    action.sa_handler = &onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
#endif

    tool.session = std::make_unique<CardSession>(tool.choice, tool.out);
    try {
        chosenCommand()(tool);
        stopIfInterrupted();
        tool.out.finish();
        return kExitDone;
    } catch (const ToolError& e) {
        const int code = interrupted.load() ? kExitInterrupted : e.exitCode();
        std::fprintf(stderr, "kel-card: %s\n", e.what());
        // Scripts get their one document also when the command failed.
        if (tool.out.json) {
            nlohmann::json error{{"exit_code", code}, {"message", e.what()}};
            if (const auto* failure = dynamic_cast<const CardFailure*>(&e)) error["card_error"] = failure->code();
            tool.out.doc["error"] = error;
            tool.out.finish();
        }
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kel-card: %s\n", e.what());
        return kExitCardFailure;
    }
}
