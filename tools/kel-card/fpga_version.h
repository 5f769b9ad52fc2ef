// The FPGA_VERSION word (FPGA register 0) decoded: major and minor version,
// design kind, version nibble and image type.
#ifndef KEL_CARD_FPGA_VERSION_H
#define KEL_CARD_FPGA_VERSION_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kelcard {

// Decode fills the members by position, so their order here must match its initializer list.
struct FpgaVersion {
    unsigned major, minor, designKind, nibble, imageType;

    // For example, 0x02051303 gives version 2.5, design kind 1, nibble 3 and image type 3.
    static FpgaVersion decode(uint32_t word)
    {
        return {word >> 24, (word >> 16) & 0xFF, (word >> 12) & 0xF, (word >> 8) & 0xF, word & 0xFF};
    }
    // Any kind other than 0 reads as "exerciser"; the JSON also carries the number itself.
    const char* design() const { return designKind ? "exerciser" : "PRBS"; }
    std::string imageTypeText() const
    {
        switch (imageType) {
        case 2: return "2 (gen2, PROM 2)";
        case 3: return "3 (gen2, PROMs 3 and 4)";
        case 5: return "5 (gen3)";
        default: return std::to_string(imageType) + " (unknown)";
        }
    }
    std::string text() const
    {
        return std::to_string(major) + "." + std::to_string(minor) + ", " + design() + " design, image type " +
               imageTypeText();
    }
    // The struct does not keep the raw word, so the caller must pass the same one it gave to
    // decode, or the fields will disagree.
    nlohmann::json json(uint32_t word) const
    {
        return {{"word", word}, {"major", major},         {"minor", minor},
                {"design", design()}, {"design_kind", designKind}, {"version_nibble", nibble},
                {"image_type", imageType}};
    }
};

}  // namespace kelcard

#endif
