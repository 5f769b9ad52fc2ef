// What a file handed to `load` is, judged by its content, not its name.
#ifndef KEL_CARD_IMAGE_FILE_H
#define KEL_CARD_IMAGE_FILE_H

#include <cstdint>
#include <vector>

namespace kelcard {

enum class ImageKind {
    RawStream,   // an FPGA configuration stream (.rbf content), no header
    Container,   // an FPGA image container: header with magic 12 34 55 AA
    Text,        // printable text (an Intel HEX file, a listing...): not a stream
};

ImageKind classifyImage(const std::vector<uint8_t>& bytes);

}  // namespace kelcard

#endif
