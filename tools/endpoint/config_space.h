// Loads the configuration space the emulated function presents, from the text
// that `lspci -xxx` / `lspci -xxxx` print or from a raw binary copy.
//
// Text form, as pciutils writes and reads it back with `lspci -F`:
//
//   [dddd:]bb:dd.f Class: Name            device line (optional here)
//   <TAB>decoded text of lspci -v...      skipped (any line that starts blank)
//   00: 86 80 34 3a 05 00 90 02 ...       rows: hex offset, colon, 16 bytes
//   ...
//   <empty line>                          ends the device
//
// Rows must start at 00 and follow each other in steps of 16; a device has
// 16 rows (256 bytes) or 256 rows (4096 bytes). Only the first device of a
// file is used: its rows end at an empty line or at the next device line.
//
// Binary form: a file of exactly 256 or 4096 bytes that holds a byte no text
// file has (anything but printable ASCII, tab, CR and LF), such as a copy of
// /sys/bus/pci/devices/*/config.
#ifndef KEL_ENDPOINT_CONFIG_SPACE_H
#define KEL_ENDPOINT_CONFIG_SPACE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelendpoint {

constexpr size_t kConventionalSpaceBytes = 256;
constexpr size_t kExtendedSpaceBytes = 4096;
constexpr size_t kRowBytes = 16;
// Larger files are refused unread: even `lspci -vvvxxxx` of a big machine
// stays far below this.
constexpr size_t kMaxSpaceFileBytes = 64u << 20;

struct LoadedSpace {
    std::vector<uint8_t> bytes;  // 256 or 4096
    std::string slot;            // "[dddd:]bb:dd.f" of the device line; empty for binaries and rowless headers
    bool binary = false;
};

// Each returns true and fills `out`, or returns false with a one-line
// reason in `error` (lines counted from 1) and leaves `out` alone.
bool parseSpaceText(std::string_view text, LoadedSpace& out, std::string& error);
bool parseSpaceFile(const std::vector<uint8_t>& content, LoadedSpace& out, std::string& error);
bool loadSpaceFile(const std::string& path, LoadedSpace& out, std::string& error);

}  // namespace kelendpoint

#endif
