#include "endpoint_options.h"

#include "complain.h"
#include "system_texts.h"

#include <cerrno>
#include <cstdlib>

namespace kelendpoint {

namespace {

bool parseMs(const char* text, uint32_t& out)
{
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool parseArguments(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        auto takeValue = [&](const char* name) -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) {
                complain("kel-endpoint: %s needs a value\n", name);
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--sim" && !hasValue) {
            o.sim = true;
        } else if (arg == "--space" || arg == "--record") {
            if (!takeValue(arg.c_str())) return false;
            if (value.empty()) {
                complain("kel-endpoint: %s needs a file name\n", arg.c_str());
                return false;
            }
            (arg == "--space" ? o.space : o.record) = value;
        } else if (arg == "--idle" || arg == "--timeout") {
            if (!takeValue(arg.c_str())) return false;
            uint32_t& target = arg == "--idle" ? o.idleMs : o.timeoutMs;
            if (!parseMs(value.c_str(), target)) {
                complain("kel-endpoint: %s wants milliseconds (0 to 4294967295), not '%s'\n", arg.c_str(),
                         value.c_str());
                return false;
            }
        } else {
            complain("kel-endpoint: unknown argument '%s'\n", argv[i]);
            return false;
        }
    }
    if (!o.help && o.space.empty()) {
        complain("kel-endpoint: --space FILE is needed: the configuration space to present\n");
        return false;
    }
    return true;
}

void usage(std::FILE* out)
{
    std::fprintf(
        out,
        "usage: kel-endpoint --space FILE [--sim] [--idle MS] [--timeout MS] [--record FILE] [--help]\n"
        "\n"
        "Presents the configuration space in FILE as a PCI function on the KEL card:\n"
        "brings the card and its link up, answers every configuration request the\n"
        "system under test sends, stops once no request has come for --idle ms, and\n"
        "prints a summary.\n"
        "\n"
        "  --space FILE  the configuration space: the text that `lspci -xxx` (256\n"
        "                bytes) or `lspci -xxxx` (4096 bytes) prints, also with -v\n"
        "                (decoded lines are skipped; only the first device in the\n"
        "                file is used), or a raw binary of exactly 256 or 4096 bytes\n"
        "                (e.g. a copy of /sys/bus/pci/devices/*/config)\n"
        "  --sim         use the simulated card (same as QUORUSB_BACKEND=sim)\n"
        "  --idle MS     stop after MS ms without a request (default %u)\n"
        "  --timeout MS  how long to try to open the card, to wait for link training\n"
        "                and to wait for each completion to go out (default %u)\n"
        "  --record FILE write every exchange to FILE as it happens (format below)\n"
        "  --help        this text\n"
        "\n"
        "How the function answers:\n"
        "  - A read gets the register's dword (CplD). Byte enables are not applied to\n"
        "    reads: all four bytes are the register's (bytes not enabled are\n"
        "    don't-care for the requester).\n"
        "  - A write (Cpl) changes only the writable bits of its enabled bytes:\n"
        "    Command (I/O, memory, bus master, parity error response, SERR#, INTx\n"
        "    disable), cache line size, latency timer, interrupt line, and the BARs\n"
        "    and expansion ROM of the header layout; bridges (type 1) also bus\n"
        "    numbers, windows and bridge control. Status bits 15..11 and 8 are\n"
        "    cleared by writing 1. Everything else is read-only.\n"
        "  - BAR sizes: a dump shows addresses, not sizes, so a BAR's size is the\n"
        "    largest power of two its address is aligned to: memory 16 bytes to\n"
        "    256 MiB, I/O 4 to 256 bytes, expansion ROM 2 KiB to 16 MiB. A BAR that\n"
        "    reads 0 is not implemented. Sizing (write all ones, read back) and\n"
        "    restoring give back the dump's bytes.\n"
        "  - The first request fixes the device; only its function 0 answers. Other\n"
        "    functions or devices, registers beyond the space, type 1 and malformed\n"
        "    requests get a Cpl with status Unsupported Request.\n"
        "\n"
        "Record (--record FILE), plain text, one line per exchange, written as it goes:\n"
        "  # kel-endpoint exchanges, format 1\n"
        "  # microseconds since the first request, request words -> completion words (hex)\n"
        "  0 04000001 0000000f 01000000 00000000 -> 4a000001 01000004 00000000 8680c910\n"
        "  the time the request came (microseconds since the first request; on the\n"
        "  virtual clock its milliseconds), the request's words, '->', and the words of\n"
        "  the completion that went back. Lines starting with # are comments. The\n"
        "  simulated card replays it: QUORUSB_SIM_SUT=replay:FILE.\n"
        "\n"
        "Files, in the current folder:\n"
        "  %s   the card's FPGA image (for the simulated card: make one\n"
        "                    with kel-sim-image)\n"
        "  kelbios.ini       link settings (optional; default 8.0 GT/s, x1)\n"
        "  Logs/kelbios.log  the BIOS log with every request and completion, when a\n"
        "                    Logs folder exists as the program starts; otherwise the\n"
        "                    log goes to standard output\n"
        "\n"
        "Environment:\n"
        "%s"
        "  QUORUSB_SIM_SUT=enumerate    simulated card: a simulated system under test\n"
        "                               enumerates the function once the link is up\n"
        "  QUORUSB_SIM_SUT=replay:FILE  simulated card: the system under test sends the\n"
        "                               requests of a record again (with its gaps on\n"
        "                               the virtual clock; QUORUSB_SIM_SUT_REPLAY_GAPS=1\n"
        "                               keeps them on the real clock too) and compares\n"
        "                               each completion with the recorded one\n"
        "  QUORUSB_SIM_SUT_REPORT=FILE  the simulated system under test's report: for\n"
        "                               enumerate the space it read in lspci -xxx/-xxxx\n"
        "                               form, then 'wrong completions: N'; for a replay\n"
        "                               'replayed N, differing M' and the first\n"
        "                               differences (request, expected, got)\n"
        "  QUORUSB_CLOCK=virtual        virtual time (tests)\n"
        "\n"
        "Exit status: 0 served until idle; 1 card, link or transfer failure, no\n"
        "request at all, or a replay whose completions differ from the record; 2 bad arguments or space file; 4 no permission to open the\n"
        "card, or another program holds it; 130 ended by Ctrl-C, 143 by SIGTERM.\n"
        "\n"
        "Ctrl-C or SIGTERM ends the run after the request in hand, closes the card and\n"
        "prints the summary; during the bring-up, or when the card does not answer, and\n"
        "at a second Ctrl-C, the program ends at once with the log written out.\n",
        kDefaultIdleMs, kDefaultTimeoutMs, kImageFile, kel::texts::kEndpointEnvironment);
}

}  // namespace kelendpoint
