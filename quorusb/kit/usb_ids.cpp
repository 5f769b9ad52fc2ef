/*
 * Finds the USB vendor and product IDs that stand for a device interface GUID. usbIdsFor reads the
 * environment variable anew on each call, warns about the first malformed entry, and then collects
 * the entries for the GUID; the built-in IDs serve only when there are none. The check and the
 * parser walk the text separately but share the same trimming, GUID and hex helpers. A change to
 * the accepted format has to be made in both, or entries would be dropped without a warning.
 */
#include "kit/usb_ids.h"

#include "settings_warning.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace quor::kit {

const GUID kPrimaryInterfaceGuid = {0x9a925d64, 0x5475, 0x4d52, {0xb0, 0x9e, 0xe4, 0x51, 0x9e, 0x65, 0xdc, 0x66}};
const GUID kFallbackInterfaceGuid = {0xae18aa60, 0x7f6a, 0x11d4, {0x97, 0xdd, 0x00, 0x01, 0x02, 0x29, 0xb9, 0x59}};

std::string guidToString(const GUID& g)
{
    // 32 hex digits, four hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

namespace {

// Reads exactly `digits` hex digits, at most 8 for a 32-bit result. "1209" builds up as 1, 18,
// 288, 4617 (0x1209). On a bad digit `out` is left partly built, so callers use it only after
// true.
bool hexValue(const std::string& text, size_t pos, size_t digits, uint32_t& out)
{
    if (pos + digits > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        out = out * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                         : std::tolower(c) - 'a' + 10);
    }
    return true;
}

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

bool guidFromString(const std::string& raw, GUID& out)
{
    std::string text = trim(raw);
    // Braces are removed only as a pair; a single one leaves 37 characters and fails the length
    // check below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    uint32_t v = 0;
    GUID g{};
    if (!hexValue(text, 0, 8, v)) return false;
    g.Data1 = v;
    if (!hexValue(text, 9, 4, v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!hexValue(text, 14, 4, v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    // Start of each byte's two digits; the step from 21 to 24 skips the hyphen at 23.
    const size_t bytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!hexValue(text, bytePos[i], 2, v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    // Assigned only once every field has parsed, so a failure leaves the caller's GUID untouched.
    out = g;
    return true;
}

std::string firstMalformedUsbIdEntry(const std::string& text)
{
    size_t start = 0;
    // With `<=`, an empty text or a trailing comma yields one last empty entry; `start` then moves
    // past the end and the loop stops.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string entry = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) continue;
        const size_t eq = entry.find('=');
        GUID g{};
        uint32_t vid = 0, pid = 0;
        // Without an equals sign the pair stays empty. A valid pair has 9 characters, as in
        // 1209:0001, with the colon at 4 and the product at 5.
        const std::string pair = eq == std::string::npos ? std::string() : trim(entry.substr(eq + 1));
        if (eq == std::string::npos || !guidFromString(entry.substr(0, eq), g) || pair.size() != 9 || pair[4] != ':' ||
            !hexValue(pair, 0, 4, vid) || !hexValue(pair, 5, 4, pid))
            return entry;
    }
    return {};
}

// Keeps the order of the text, and duplicates too.
std::vector<UsbId> parseUsbIds(const std::string& text, const GUID& guid, bool& found)
{
    std::vector<UsbId> ids;
    found = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string entry = trim(text.substr(start, comma - start));
        start = comma + 1;
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        GUID g{};
        if (!guidFromString(entry.substr(0, eq), g) || g != guid) continue;
        const std::string pair = trim(entry.substr(eq + 1));
        uint32_t vid = 0, pid = 0;
        if (pair.size() != 9 || pair[4] != ':' || !hexValue(pair, 0, 4, vid) || !hexValue(pair, 5, 4, pid)) continue;
        // Set only after the pair has parsed as well: an entry that names the GUID but has a bad
        // pair does not displace the defaults.
        found = true;
        ids.push_back({static_cast<uint16_t>(vid), static_cast<uint16_t>(pid)});
    }
    return ids;
}

std::vector<UsbId> usbIdsFor(const GUID& guid)
{
    if (const char* env = std::getenv("QUORUSB_USB_IDS")) {
        // Only the first bad entry is named in the warning; the well-formed ones still take
        // effect.
        const std::string bad = firstMalformedUsbIdEntry(env);
        if (!bad.empty())
            warnAboutSetting(Setting::UsbIds,
                             "QUORUSB_USB_IDS: '%s' is not understood and is ignored; the variable takes "
                             "GUID=VVVV:PPPP entries separated by commas (hexadecimal USB vendor and product ID), "
                             "e.g. 9a925d64-5475-4d52-b09e-e4519e65dc66=1209:0001.",
                             bad.c_str());
        bool found = false;
        std::vector<UsbId> ids = parseUsbIds(env, guid, found);
        if (found) return ids;
    }
    if (guid == kPrimaryInterfaceGuid) return {kDefaultPrimaryId};
    if (guid == kFallbackInterfaceGuid) return {kDefaultFallbackId};
    // A GUID with neither an entry nor a default gets an empty list.
    return {};
}

}  // namespace quor::kit
