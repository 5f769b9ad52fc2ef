// kel-sim-image: writes a configuration stream that the simulated card's FPGA
// accepts: a file of the gen3 stream size (21,465,258 bytes). Real cards need
// the real design file from the FPGA build.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr size_t kGen3StreamBytes = 21465258;
}

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
        std::printf("usage: kel-sim-image [FILE]\n"
                    "Writes a %zu-byte configuration stream for the simulated card to FILE\n"
                    "(default gen3_ex_kel.rbf in the current folder).\n",
                    kGen3StreamBytes);
        return argc > 2 ? 2 : 0;
    }
    const char* path = argc == 2 ? argv[1] : "gen3_ex_kel.rbf";
    std::vector<unsigned char> stream(kGen3StreamBytes);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);

    std::FILE* file = std::fopen(path, "wb");
    if (!file) {
        std::fprintf(stderr, "kel-sim-image: cannot create %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "kel-sim-image: writing %s failed: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::printf("%s: %zu bytes\n", path, stream.size());
    return 0;
}
