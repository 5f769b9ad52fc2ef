// kel-sim-image: writes FPGA files the simulated card accepts: the raw gen3
// configuration stream (21,465,258 bytes) or an FPGA image container of type
// 2, 3 or 5 around a payload of the size its type names. Real cards need the
// real design files from the FPGA build.
#include "fpga/fpga_image.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace img = quor::fpgaimage;

namespace {

constexpr const char* kDefaultStreamFile = "gen3_ex_kel.rbf";
// The simulated card's design after a load: 3.7, exerciser design, nibble 0.
constexpr unsigned kDefaultMajor = 3;
constexpr unsigned kDefaultMinor = 7;
constexpr unsigned kDefaultDesignKind = 1;
constexpr unsigned kDefaultVersionNibble = 0;
constexpr unsigned kDefaultHeaderLength = 64;
constexpr unsigned kMaxHeaderLength = 1u << 20;

// The same pattern for every payload, so files of one kind are reproducible.
void fillPattern(unsigned char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "kel-sim-image: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "kel-sim-image: writing %s failed: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Writes an FPGA file the simulated KEL card accepts.\n"
                 "Without --type: the raw gen3 configuration stream (" +
                 std::to_string(img::FPGA_EP4SGX530_IMGSIZE) +
                 " bytes), as progOneFpga loads it.\n"
                 "With --type: an FPGA image container, a header followed by a payload of the type's size:\n"
                 "  2  gen2, one PROM (PROM 2), " +
                 std::to_string(img::kGen2OnePromPayloadBytes) +
                 " bytes\n"
                 "  3  gen2, two PROMs (PROMs 3 and 4), " +
                 std::to_string(img::kGen2TwoPromsPayloadBytes) +
                 " bytes\n"
                 "  5  gen3, streamed into the FPGA, " +
                 std::to_string(img::FPGA_EP4SGX530_IMGSIZE) +
                 " bytes\n"
                 "The version fields default to the simulated card's design after a load (3.7, design 1,\n"
                 "nibble 0), so that a type-5 image matches it.",
                 "kel-sim-image"};
    app.set_version_flag("--version", std::string("kel-sim-image ") + KEL_SIM_IMAGE_VERSION);

    std::string path;
    unsigned type = 0;
    unsigned major = kDefaultMajor, minor = kDefaultMinor;
    unsigned design = kDefaultDesignKind, nibble = kDefaultVersionNibble;
    unsigned headerLength = kDefaultHeaderLength;
    app.add_option("FILE", path, "File to write (default: gen3_ex_kel.rbf, or image-type<N>.bin with --type)");
    auto* typeOption = app.add_option("-t,--type", type, "Write an image container of this type")
                           ->check(CLI::IsMember({2u, 3u, 5u}));
    app.add_option("--major", major, "Major version (0-255)")->check(CLI::Range(0u, 255u))->needs(typeOption);
    app.add_option("--minor", minor, "Minor version (0-255)")->check(CLI::Range(0u, 255u))->needs(typeOption);
    app.add_option("--design", design, "Design kind (0 = PRBS design, 1-15 = exerciser design)")
        ->check(CLI::Range(0u, 15u))
        ->needs(typeOption);
    app.add_option("--nibble", nibble, "Version nibble (0-15)")->check(CLI::Range(0u, 15u))->needs(typeOption);
    app.add_option("--header-length", headerLength, "Header length in bytes, where the payload starts")
        ->check(CLI::Range(static_cast<unsigned>(img::kFixedFieldsBytes), kMaxHeaderLength))
        ->needs(typeOption);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    std::vector<unsigned char> bytes;
    if (type == 0) {
        if (path.empty()) path = kDefaultStreamFile;
        bytes.resize(img::FPGA_EP4SGX530_IMGSIZE);
        fillPattern(bytes.data(), bytes.size());
    } else {
        if (path.empty()) path = "image-type" + std::to_string(type) + ".bin";
        const uint32_t payload = img::payloadBytesOfType(static_cast<uint8_t>(type));
        bytes.resize(static_cast<size_t>(headerLength) + payload);
        img::packHeader(bytes.data(), headerLength, static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                        static_cast<uint8_t>(design), static_cast<uint8_t>(nibble), static_cast<uint8_t>(type));
        fillPattern(bytes.data() + headerLength, payload);
    }
    if (!writeFile(path, bytes)) return 1;
    std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    return 0;
}
