// kel-card: a short session with the card: open it, show who it is, and
// write and read back a few FPGA registers.
#include "QuorUsb.h"
#include "kit/backend.h"
#include "kit/utf16.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::printf(
        "usage: kel-card [--sim] [--load FILE] [--help]\n"
        "Opens the first KEL card, prints its identity and endpoints, optionally\n"
        "configures the FPGA from a raw configuration stream, and writes and reads\n"
        "back FPGA scratch registers.\n"
        "  --sim        use the simulated card (same as QUORUSB_BACKEND=sim)\n"
        "  --load FILE  configure the FPGA from FILE (.rbf content) first\n"
        "Environment: QUORUSB_BACKEND=libusb|sim, QUORUSB_CAPTURE=FILE (pcap of every\n"
        "transfer), QUORUSB_USB_IDS=GUID=VVVV:PPPP (which USB IDs are the card).\n");
}

std::string toUtf8(const char16_t* text)
{
    return quor::kit::utf8FromUtf16(text ? std::u16string(text) : std::u16string());
}

const char* errorText(CQuorUSBDevice& device, int32_t code, char (&buffer)[64])
{
    device.errorCode2String(buffer, sizeof buffer, code);
    return buffer;
}

bool readFile(const char* path, std::vector<uint8_t>& out)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out.insert(out.end(), chunk, chunk + n);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* image = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
            image = argv[++i];
        } else if (std::strcmp(argv[i], "--sim") == 0) {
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
    if (cards == 0) {
        std::fprintf(stderr,
                     "kel-card: no KEL card found.\n"
                     "  With a real card: check the USB cable; if the card has other USB IDs than the\n"
                     "  defaults, name them with QUORUSB_USB_IDS (see README).\n"
                     "  Without hardware: run with --sim to use the simulated card.\n");
        return 1;
    }
    if (!device.open(0)) {
        // Ask the backend once more, to tell the user why.
        quor::kit::OpenError why = quor::kit::OpenError::Failed;
        quor::kit::activeBackend().open(quor::kit::kPrimaryInterfaceGuid, 0, why);
        if (why == quor::kit::OpenError::Access)
            std::fprintf(stderr,
                         "kel-card: no permission to open the card's USB device.\n"
                         "  Install the udev rule 60-quorusb.rules (cmake --install does; by hand:\n"
                         "  sudo cp udev/60-quorusb.rules /etc/udev/rules.d/ && sudo udevadm control --reload-rules\n"
                         "  && sudo udevadm trigger --subsystem-match=usb), then unplug and replug the card,\n"
                         "  or add your user to the plugdev group and log in again.\n");
        else if (why == quor::kit::OpenError::Busy)
            std::fprintf(stderr, "kel-card: the card is in use by another program; close it and try again.\n");
        else
            std::fprintf(stderr, "kel-card: the card was found but could not be opened.\n");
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

    char text[64];
    uint8_t serial[16] = {};
    uint8_t revision = 0;
    if (device.readSerialNo(serial, sizeof serial) == 0)
        std::printf("EEPROM serial number: %.16s\n", reinterpret_cast<const char*>(serial));
    if (device.readBoardRev(&revision, 1) == 0) std::printf("Board revision %u\n", revision);
    device.writeDisplay("Conn", 4);

    if (image) {
        std::vector<uint8_t> stream;
        if (!readFile(image, stream) || stream.size() > 0xFFFFFFFFu) {
            std::fprintf(stderr, "kel-card: cannot read %s\n", image);
            return 1;
        }
        std::printf("Configuring the FPGA from %s (%zu bytes)...\n", image, stream.size());
        const int32_t loaded = device.progOneFpga(stream.data(), static_cast<uint32_t>(stream.size()));
        if (loaded != 0) {
            std::fprintf(stderr, "kel-card: FPGA configuration failed: %s\n", errorText(device, loaded, text));
            return 1;
        }
        std::printf("FPGA configured.\n");
    }

    uint32_t version = 0;
    int32_t rc = device.readFpga(&version, 1, 0, 0);
    if (rc != 0) {
        std::fprintf(stderr, "kel-card: reading FPGA_VERSION failed: %s\n", errorText(device, rc, text));
        return 1;
    }
    std::printf("FPGA_VERSION = 0x%08x (version %u.%u)\n", version, version >> 24, (version >> 16) & 0xFF);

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
