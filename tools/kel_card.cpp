// kel-card: a short session with the card: open it, show who it is, and
// write and read back a few FPGA registers.
#include "QuorUsb.h"
#include "text_utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void usage()
{
    std::printf(
        "usage: kel-card [--sim] [--help]\n"
        "Opens the first KEL card, prints its identity and endpoints, and writes and\n"
        "reads back FPGA scratch registers.\n"
        "  --sim   use the simulated card (same as QUORUSB_BACKEND=sim)\n"
        "Environment: QUORUSB_BACKEND=libusb|sim, QUORUSB_CAPTURE=FILE (pcap of every\n"
        "transfer), QUORUSB_USB_IDS=GUID=VVVV:PPPP (which USB IDs are the card).\n");
}

const char* errorText(CQuorUSBDevice& device, int32_t code, char (&buffer)[64])
{
    device.errorCode2String(buffer, sizeof buffer, code);
    return buffer;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sim") == 0) {
            setenv("QUORUSB_BACKEND", "sim", 1);
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "kel-card: unknown argument '%s'\n", argv[i]);
            usage();
            return 2;
        }
    }

    CQuorUSBDevice device;
    const unsigned cards = device.deviceCount();
    if (cards == 0 || !device.open(0)) {
        std::fprintf(stderr,
                     "kel-card: no KEL card could be opened (%u found).\n"
                     "  With a real card: check the USB cable, and that the udev rule 60-quorusb.rules\n"
                     "  is installed (see README) so that your user may open the card.\n"
                     "  Without hardware: run with --sim to use the simulated card.\n",
                     cards);
        return 1;
    }

    std::printf("Card 0 of %u: %04x:%04x  %s / %s  serial %s\n", cards, device.vendorID(), device.productID(),
                toUtf8(device.manufacturer()).c_str(), toUtf8(device.product()).c_str(),
                toUtf8(device.serialNumber()).c_str());
    std::printf("Path %s, USB address %u, %u endpoints:", device.devPath(), device.usbAddress(),
                device.endPointCount());
    for (UsbEndpoint* ep : device.endpointList) {
        static const char* const kinds[] = {"control", "iso", "bulk", "interrupt"};
        std::printf(" 0x%02x %s", ep->address, kinds[ep->attributes & 3]);
    }
    std::printf("\n");

    uint32_t version = 0;
    char text[64];
    int32_t rc = device.readFpga(&version, 1, 0, 0);
    if (rc != 0) {
        std::fprintf(stderr, "kel-card: reading FPGA_VERSION failed: %s\n", errorText(device, rc, text));
        return 1;
    }
    std::printf("FPGA_VERSION = 0x%08x\n", version);

    const uint32_t scratch = 0x100;
    const uint32_t pattern[4] = {0x12345678, 0xA5A5A5A5, 0x00000000, 0xFFFFFFFF};
    uint32_t readBack[4] = {};
    rc = device.writeFpga(pattern, 4, scratch, 0);
    if (rc == 0) rc = device.readFpga(readBack, 4, scratch, 0);
    if (rc != 0) {
        std::fprintf(stderr, "kel-card: register write/read failed: %s\n", errorText(device, rc, text));
        return 1;
    }
    bool same = true;
    for (int i = 0; i < 4; ++i) {
        std::printf("register 0x%03x: wrote 0x%08x read 0x%08x\n", scratch + i, pattern[i], readBack[i]);
        same = same && pattern[i] == readBack[i];
    }
    std::printf(same ? "Register check passed.\n" : "Register check FAILED.\n");
    device.close();
    return same ? 0 : 1;
}
