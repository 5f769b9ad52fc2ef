// "kelbios.ini": link speed and width and the transmitter settings.
#ifndef KELBIOS_CONFIG_FILE_H
#define KELBIOS_CONFIG_FILE_H

#include "KelBios.h"

#include <string>
#include <vector>

namespace kelbios {

// Sets the configured speed and width to 3 and 1, then reads "kelbios.ini"
// from the current folder and applies what it says. The status only tells
// whether the whole file was worked through.
_PCIEKEL_STATUS_t readConfigFile(CQuorUSBKelBiosDevice& device);

// The file's tokens: runs of characters between blanks, '=' and line feeds.
// These three are reached by the project's own tests through the static archive.
std::vector<std::string> tokenize(const std::string& text);

// strtoul / strtol with base 0 as on a host whose long has 32 bits.
uint32_t parseUnsigned(const std::string& token);
int32_t parseSigned(const std::string& token);

}  // namespace kelbios

#endif
