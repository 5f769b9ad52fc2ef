#include "config_space.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelendpoint {

namespace {

constexpr size_t kMaxOffsetDigits = 3;     // lspci prints "%02x:" and, past 0xff, "%03x:"
constexpr size_t kMinDomainDigits = 4;
constexpr size_t kMaxDomainDigits = 8;
constexpr size_t kLegacyHeaderBytes = 64;  // what plain `lspci -x` prints

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hexValue(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

size_t hexRun(std::string_view s, size_t from)
{
    size_t n = 0;
    while (from + n < s.size() && isHex(s[from + n])) ++n;
    return n;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lineRef(size_t line) { return "line " + std::to_string(line) + ": "; }

std::string hex(size_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", v);
    return buf;
}

// "[dddd:]bb:dd.f" followed by a blank or the end of the line; the slot's
// length goes to `slotLength`.
bool isDeviceLine(std::string_view line, size_t& slotLength)
{
    size_t at = 0;
    const size_t first = hexRun(line, 0);
    if (first >= kMinDomainDigits && first <= kMaxDomainDigits && first < line.size() && line[first] == ':') {
        at = first + 1;  // domain
    }
    if (hexRun(line, at) != 2 || at + 2 >= line.size() || line[at + 2] != ':') return false;
    at += 3;
    if (hexRun(line, at) != 2 || at + 2 >= line.size() || line[at + 2] != '.') return false;
    at += 3;
    if (at >= line.size() || line[at] < '0' || line[at] > '7') return false;
    ++at;
    if (at < line.size() && !isBlank(line[at])) return false;
    slotLength = at;
    return true;
}

bool looksLikeRow(std::string_view line)
{
    const size_t digits = hexRun(line, 0);
    return digits > 0 && digits < line.size() && line[digits] == ':';
}

// One row "off: xx xx ... xx" at the offset `expected`; the 16 bytes go to `out`.
bool parseRow(std::string_view line, size_t lineNo, size_t expected, std::vector<uint8_t>& out, std::string& error)
{
    const size_t digits = hexRun(line, 0);
    if (digits > kMaxOffsetDigits) {
        error = lineRef(lineNo) + "row offset '" + std::string(line.substr(0, digits)) +
                "' is beyond the 4096-byte configuration space";
        return false;
    }
    size_t offset = 0;
    for (size_t i = 0; i < digits; ++i) offset = offset * 16 + hexValue(line[i]);
    if (offset >= kExtendedSpaceBytes) {
        error = lineRef(lineNo) + "row offset " + hex(offset) + " is beyond the 4096-byte configuration space";
        return false;
    }
    if (offset % kRowBytes != 0) {
        error = lineRef(lineNo) + "row offset " + hex(offset) + " is not a multiple of 16";
        return false;
    }
    if (offset != expected) {
        error = lineRef(lineNo) + "row offset " + hex(offset) + " where " + hex(expected) +
                " was expected (rows start at 00 and follow each other without gaps)";
        return false;
    }

    uint8_t row[kRowBytes];
    size_t count = 0;
    size_t at = digits + 1;
    while (true) {
        while (at < line.size() && isBlank(line[at])) ++at;
        if (at >= line.size()) break;
        size_t end = at;
        while (end < line.size() && !isBlank(line[end])) ++end;
        const std::string_view token = line.substr(at, end - at);
        if (token.size() != 2 || !isHex(token[0]) || !isHex(token[1])) {
            error = lineRef(lineNo) + "row " + hex(offset) + ": '" + std::string(token) + "' is not a hex byte";
            return false;
        }
        if (count == kRowBytes) {
            error = lineRef(lineNo) + "row " + hex(offset) + " has more than 16 bytes";
            return false;
        }
        row[count++] = static_cast<uint8_t>(hexValue(token[0]) << 4 | hexValue(token[1]));
        at = end;
    }
    if (count != kRowBytes) {
        error = lineRef(lineNo) + "row " + hex(offset) + " has " + std::to_string(count) + " bytes; a row has 16";
        return false;
    }
    out.insert(out.end(), row, row + kRowBytes);
    return true;
}

bool looksLikeText(const std::vector<uint8_t>& content)
{
    for (uint8_t b : content) {
        if (!((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r')) return false;
    }
    return true;
}

}  // namespace

bool parseSpaceText(std::string_view text, LoadedSpace& out, std::string& error)
{
    std::vector<uint8_t> bytes;
    std::string slot;
    bool sawDevice = false;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        while (!line.empty() && (line.back() == '\r' || isBlank(line.back()))) line.remove_suffix(1);

        const bool inRows = !bytes.empty();
        // Blank lines separate devices, but only the next device line ends
        // this one: rows after a blank line are still its rows, checked like
        // the others (a dump running past 4096 bytes is refused, not cut).
        if (line.empty()) continue;
        if (isBlank(line[0])) continue;  // decoded text of lspci -v

        size_t slotLength = 0;
        if (isDeviceLine(line, slotLength)) {
            if (inRows) break;  // the next device
            if (sawDevice) {
                error = lineRef(lineNo) + "a second device line before any row of the first device (" + slot + ")";
                return false;
            }
            sawDevice = true;
            slot.assign(line.substr(0, slotLength));
            continue;
        }
        if (!looksLikeRow(line)) {
            error = lineRef(lineNo) + "neither a device line ([dddd:]bb:dd.f ...), a row (off: xx xx ...) "
                                      "nor indented decoded text";
            return false;
        }
        if (!parseRow(line, lineNo, bytes.size(), bytes, error)) return false;
    }

    if (bytes.empty()) {
        error = "no configuration space rows (lines like '00: 86 80 ...') found";
        return false;
    }
    if (bytes.size() != kConventionalSpaceBytes && bytes.size() != kExtendedSpaceBytes) {
        error = "the rows hold " + std::to_string(bytes.size()) +
                " bytes; a configuration space has 256 (lspci -xxx) or 4096 (lspci -xxxx) bytes";
        if (bytes.size() == kLegacyHeaderBytes) {
            error += " (plain lspci -x shows only the first 64; run lspci -xxx as root)";
        }
        return false;
    }
    out.bytes = std::move(bytes);
    out.slot = std::move(slot);
    out.binary = false;
    return true;
}

bool parseSpaceFile(const std::vector<uint8_t>& content, LoadedSpace& out, std::string& error)
{
    if (content.empty()) {
        error = "the file is empty";
        return false;
    }
    if (!looksLikeText(content)) {
        if (content.size() != kConventionalSpaceBytes && content.size() != kExtendedSpaceBytes) {
            error = "a binary file of " + std::to_string(content.size()) +
                    " bytes; a raw configuration space has exactly 256 or 4096 bytes";
            return false;
        }
        out.bytes = content;
        out.slot.clear();
        out.binary = true;
        return true;
    }
    return parseSpaceText(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), out,
                          error);
}

bool loadSpaceFile(const std::string& path, LoadedSpace& out, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> content;
    uint8_t chunk[65536];
    size_t n = 0;
    bool tooLarge = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (content.size() + n > kMaxSpaceFileBytes) {
            tooLarge = true;
            break;
        }
        content.insert(content.end(), chunk, chunk + n);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
        error = "reading failed";
        return false;
    }
    if (tooLarge) {
        error = "larger than 64 MiB; not a configuration space";
        return false;
    }
    return parseSpaceFile(content, out, error);
}

}  // namespace kelendpoint
