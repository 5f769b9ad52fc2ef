#include "config_file.h"

#include "bios_log.h"
#include "module_state.h"
#include "platform/file_open.h"
#include "register_map.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>


namespace kelbios {

namespace {

constexpr const char* kConfigPath = "kelbios.ini";
// Only the start of the file is read.
constexpr size_t kConfigTextBytes = 1000;

bool isDelimiter(char c) { return c == ' ' || c == '=' || c == '\n'; }

// The file's text as a text-mode read of kConfigTextBytes characters gives it:
// a carriage return in front of a line feed is dropped. `read` counts the
// characters read; the text itself ends at the first zero byte, as the C
// string it is parsed as would.
enum class TextRead { Read, Missing, NotAFile };

// Opened without waiting on it, and read only when it is a regular file: a
// named pipe in its place would block an ordinary open (and a device the
// read) for ever, and a folder or a device holds no settings.
TextRead readText(std::string& text, size_t& read)
{
    bool regular = false;
    std::FILE* file = quor::platform::openForReadingNoWait(kConfigPath, regular);
    if (!file) return TextRead::Missing;
    if (!regular) {
        std::fclose(file);
        return TextRead::NotAFile;
    }
    char raw[2 * kConfigTextBytes + 1];
    const size_t got = std::fread(raw, 1, sizeof raw, file);
    std::fclose(file);
    text.clear();
    for (size_t i = 0; i < got && text.size() < kConfigTextBytes; ++i) {
        if (raw[i] == '\r' && i + 1 < got && raw[i + 1] == '\n') continue;
        text += raw[i];
    }
    read = text.size();
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return TextRead::Read;
}

enum class Key {
    LinkSpeed,
    LinkWidth,
    TxOutputVoltage,
    TxPreemphasisPretap,
    TxPreemphasisFirstPost,
    TxPreemphasisSecondPost,
    TxPresetValue,
    TxPreCursorCoeff,
    TxDataCursorCoeff,
    TxPostCursorCoeff,
    Unknown,
};

// In the order a token is compared with them.
constexpr const char* kKeyNames[] = {
    "linkspeed",           "linkwidth",         "txoutputvoltage",         "txpreemphasispretap",
    "txpreemphasisfirstpost", "txpreemphasissecondpost", "txpresetvalue", "txprecursorcoeff",
    "txdatacursorcoeff",   "txpostcursorcoeff",
};
static_assert(sizeof kKeyNames / sizeof kKeyNames[0] == static_cast<size_t>(Key::Unknown), "one name per key");

Key findKey(const std::string& token)
{
    for (size_t i = 0; i < sizeof kKeyNames / sizeof kKeyNames[0]; ++i)
        if (strcasecmp(token.c_str(), kKeyNames[i]) == 0) return static_cast<Key>(i);
    return Key::Unknown;
}

// A transmitter setting written whole and read back for its log line.
_PCIEKEL_STATUS_t setAndLog(CQuorUSBKelBiosDevice& device, uint32_t address, uint32_t value, const char* line)
{
    uint32_t back = 0;
    if (_PCIEKEL_STATUS_t s = device.RegWrite(address, value)) return s;
    if (_PCIEKEL_STATUS_t s = device.RegRead(address, &back)) return s;
    log(line, back);
    return PCIEKEL_STATUS_SUCCESS;
}

// Applies one key and its value; `value` is null when the key is the last
// token. Values out of range are ignored; a linkspeed or linkwidth of 0, and a
// known key without value, stop the reader.
_PCIEKEL_STATUS_t applyPair(CQuorUSBKelBiosDevice& device, const std::string& keyToken, const std::string* value)
{
    const Key key = findKey(keyToken);
    if (key == Key::Unknown) return PCIEKEL_STATUS_SUCCESS;
    if (!value) return PCIEKEL_STATUS_CONFIG_FILE_ERROR;
    ModuleState& s = state();
    switch (key) {
    case Key::LinkSpeed: {
        const uint32_t v = parseUnsigned(*value);
        if (v == 0) return PCIEKEL_STATUS_CONFIG_FILE_ERROR;
        log("linkspeed   =   %d.\n", static_cast<int>(v));
        if (v <= 3) s.configuredLinkSpeed = v;
        return PCIEKEL_STATUS_SUCCESS;
    }
    case Key::LinkWidth: {
        const uint32_t v = parseUnsigned(*value);
        if (v == 0) return PCIEKEL_STATUS_CONFIG_FILE_ERROR;
        log("linkwidth   =   %d.\n", static_cast<int>(v));
        if (v == 1 || v == 2 || v == 4 || v == 8 || v == 16) s.configuredLinkWidth = v;
        return PCIEKEL_STATUS_SUCCESS;
    }
    case Key::TxOutputVoltage: {
        const uint32_t v = parseUnsigned(*value);
        if (v > 7) return PCIEKEL_STATUS_SUCCESS;
        return setAndLog(device, reg::TX_OUTPUT_VOLTAGE, v, "txoutputvoltage (0x88)   =   0x%x.\n");
    }
    case Key::TxPreemphasisPretap: {
        const int32_t v = parseSigned(*value);
        if (v < -15 || v > 15) return PCIEKEL_STATUS_SUCCESS;
        return setAndLog(device, reg::TX_PREEMPHASIS_PRETAP, uint32_t(v + 16),
                         "txpreemphasispretap (0x8c)   =   0x%x.\n");
    }
    case Key::TxPreemphasisFirstPost: {
        const int32_t v = parseSigned(*value);
        if (v < 0 || v > 31) return PCIEKEL_STATUS_SUCCESS;
        return setAndLog(device, reg::TX_PREEMPHASIS_FIRSTPOST, uint32_t(v),
                         "txpreemphasisfirstpost (0x90)   =   0x%x.\n");
    }
    case Key::TxPreemphasisSecondPost: {
        const int32_t v = parseSigned(*value);
        if (v < -15 || v > 15) return PCIEKEL_STATUS_SUCCESS;
        return setAndLog(device, reg::TX_PREEMPHASIS_SECONDPOST, uint32_t(v + 16),
                         "txpreemphasissecondpost (0x94)   =   0x%x.\n");
    }
    case Key::TxPresetValue: {
        const int32_t v = parseSigned(*value);
        if (v < 0 || v > 15) return PCIEKEL_STATUS_SUCCESS;
        uint32_t word = 0;
        if (_PCIEKEL_STATUS_t st = device.RegRead(reg::TX_PRESET, &word)) return st;
        return setAndLog(device, reg::TX_PRESET, (word & ~reg::kTxPresetMask) | uint32_t(v),
                         "txpresetvalue (0x800a0)   =   0x%x.\n");
    }
    case Key::TxPreCursorCoeff:
    case Key::TxDataCursorCoeff:
    case Key::TxPostCursorCoeff: {
        const unsigned shift = key == Key::TxPreCursorCoeff ? 16 : key == Key::TxDataCursorCoeff ? 8 : 0;
        const uint32_t v = parseUnsigned(*value);
        log("%s\n", kKeyNames[static_cast<size_t>(key)]);
        if (v > 63) return PCIEKEL_STATUS_SUCCESS;
        uint32_t word = 0;
        if (_PCIEKEL_STATUS_t st = device.RegRead(reg::TX_CURSOR_COEFF, &word)) return st;
        return device.RegWrite(reg::TX_CURSOR_COEFF, (word & ~(0x3Fu << shift)) | (v << shift));
    }
    case Key::Unknown: break;
    }
    return PCIEKEL_STATUS_SUCCESS;
}

}  // namespace

std::vector<std::string> tokenize(const std::string& text)
{
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !isDelimiter(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

// Both parse as the C library does with base 0, saturating at the limits of
// a 32-bit long, so that values and their log lines do not depend on the
// width of long on this host.
uint32_t parseUnsigned(const std::string& token)
{
    const char* p = token.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Only digits may follow the one sign ("--1" or "- 1" is no number).
    if (*p < '0' || *p > '9') return 0;
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    const uint32_t m = static_cast<uint32_t>(magnitude);
    return negative ? 0u - m : m;
}

int32_t parseSigned(const std::string& token)
{
    errno = 0;
    const long long v = std::strtoll(token.c_str(), nullptr, 0);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

_PCIEKEL_STATUS_t readConfigFile(CQuorUSBKelBiosDevice& device)
{
    ModuleState& s = state();
    s.configuredLinkSpeed = PCIEKEL_SPEED_8_0GT;
    s.configuredLinkWidth = 1;

    std::string text;
    size_t read = 0;
    const TextRead got = readText(text, read);
    if (got != TextRead::Read) {
        if (got == TextRead::NotAFile) log("Warning: File kelbios.ini is not a regular file.\n");
        log("Warning: File kelbios.ini could not be opened.\n");
        return PCIEKEL_STATUS_CONFIG_FILE_ERROR;
    }
    if (read == 0) {
        log("Warning: File kelbios.ini seems to be empty.\n");
        return PCIEKEL_STATUS_CONFIG_FILE_ERROR;
    }
    const std::vector<std::string> tokens = tokenize(text);
    if (tokens.empty()) return PCIEKEL_STATUS_CONFIG_FILE_ERROR;

    for (size_t i = 0; i < tokens.size(); i += 2) {
        const std::string* value = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
        if (_PCIEKEL_STATUS_t st = applyPair(device, tokens[i], value)) return st;
    }

    uint32_t coefficients = 0;
    if (_PCIEKEL_STATUS_t st = device.RegRead(reg::TX_CURSOR_COEFF, &coefficients)) return st;
    log("txcursorcoeff (0x800a4)   =   0x%x.\n", coefficients);

    uint32_t done = 0;
    if (_PCIEKEL_STATUS_t st = device.RegRead(reg::SETTINGS_DONE, &done)) return st;
    if (done != 0) return PCIEKEL_STATUS_SUCCESS;
    if (_PCIEKEL_STATUS_t st = device.RegWrite(reg::SETTINGS_DONE, 1)) return st;
    if (_PCIEKEL_STATUS_t st = device.RegRead(reg::SETTINGS_DONE, &done)) return st;
    log("0x1f   =   0x%x.\n", done);
    return PCIEKEL_STATUS_SUCCESS;
}

}  // namespace kelbios
