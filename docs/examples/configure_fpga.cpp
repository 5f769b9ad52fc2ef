// Configures the FPGA of the first card from a raw configuration stream
// (.rbf content), showing the progress.
//   configure_fpga FILE.rbf
#include <QuorUsb.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

// Called on the thread that runs progOneFpga; returning false stops the stream.
static bool showProgress(void* /*context*/, uint64_t done, uint64_t total)
{
    std::printf("\r%llu of %llu bytes", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total));
    std::fflush(stdout);
    return true;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: configure_fpga FILE.rbf\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file || stream.empty()) {
        std::fprintf(stderr, "%s cannot be read\n", argv[1]);
        return 2;
    }

    CQuorUSBDevice device;
    if (!device.open(0)) {
        std::fprintf(stderr, "no card opened: %s\n", quorOpenErrorName(device.lastOpenError()));
        return 1;
    }
    device.setProgressCallback(showProgress, nullptr, 64);  // every 64 chunks of 512 bytes
    const int32_t rc = device.progOneFpga(stream.data(), static_cast<uint32_t>(stream.size()));
    std::printf("\n");
    if (rc != QUOR_OK) {
        char text[64];
        device.errorCode2String(text, sizeof text, rc);
        std::fprintf(stderr, "progOneFpga: %d, %s\n", rc, text);  // 6: the FPGA did not report configured
        return 1;
    }
    uint8_t done = 0;
    device.readFpgaDonePin(&done, 1);
    std::printf("FPGA configured (done pin %u)\n", done);
    return 0;
}
