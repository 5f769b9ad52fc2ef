// The driver's INF against the card library: every USB ID the library takes
// for a card is bound to WinUSB with the GUID the library enumerates for it,
// and nothing else is bound. Read the way Windows reads an INF: sections,
// keys and section names without regard to case, comments after ';'.
#include "kit/usb_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quor::kit::UsbId;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::vector<std::string> fields(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(trim(field));
    if (!s.empty() && s.back() == ',') out.push_back("");
    return out;
}

std::string unquote(const std::string& s)
{
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// Section name (lower case) -> its lines, comments and blank lines dropped.
using Inf = std::map<std::string, std::vector<std::string>>;

std::string infPath()
{
    const char* path = std::getenv("QUORUSB_DRIVER_INF");
    return path && *path ? path : QUORUSB_DRIVER_INF_PATH;
}

Inf readInf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    Inf inf;
    std::string line, section;
    while (std::getline(in, line)) {
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == ';' && !quoted) {
                line.resize(i);
                break;
            }
        }
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            section = lower(trim(line.substr(1, line.size() - 2)));
            inf[section];
        } else {
            inf[section].push_back(line);
        }
    }
    return inf;
}

// The value of `key` in `section`, "" when absent.
std::string value(const Inf& inf, const std::string& section, const std::string& key)
{
    const auto it = inf.find(lower(section));
    if (it == inf.end()) return {};
    for (const auto& line : it->second) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && lower(trim(line.substr(0, eq))) == lower(key)) return trim(line.substr(eq + 1));
    }
    return {};
}

std::string hardwareId(const UsbId& id)
{
    char text[32];
    std::snprintf(text, sizeof text, "usb\\vid_%04x&pid_%04x", id.vendor, id.product);
    return text;
}

// The interface GUIDs an install section registers for its device, as
// "9a925d64-..." (lower case, no braces).
std::vector<std::string> interfaceGuids(const Inf& inf, const std::string& install)
{
    std::vector<std::string> guids;
    for (const auto& addReg : fields(value(inf, install + ".HW", "AddReg"))) {
        const auto it = inf.find(lower(addReg));
        if (it == inf.end()) continue;
        for (const auto& line : it->second) {
            const auto f = fields(line);
            // HKR,,DeviceInterfaceGUIDs,0x10000 (a multi-string),"{GUID}"
            if (f.size() == 5 && lower(f[0]) == "hkr" && f[1].empty() && lower(f[2]) == "deviceinterfaceguids" &&
                std::strtoul(f[3].c_str(), nullptr, 0) == 0x10000) {
                std::string guid = lower(unquote(f[4]));
                if (guid.size() == 38 && guid.front() == '{' && guid.back() == '}') guid = guid.substr(1, 36);
                guids.push_back(guid);
            }
        }
    }
    return guids;
}

// The models sections that [Manufacturer] names, e.g. "KelCard.NTamd64".
std::vector<std::string> modelsSections(const Inf& inf)
{
    std::vector<std::string> out;
    const auto it = inf.find("manufacturer");
    if (it == inf.end()) return out;
    for (const auto& line : it->second) {
        const auto f = fields(line.substr(line.find('=') + 1));
        for (size_t i = 1; i < f.size(); ++i) out.push_back(f[0] + "." + f[i]);
    }
    return out;
}

TEST(DriverInf, BindsWinUsbToEachCardIdWithTheGuidItIsFoundBy)
{
    const Inf inf = readInf(infPath());
    const std::map<std::string, std::string> wanted{
        {hardwareId(quor::kit::kDefaultPrimaryId), quor::kit::guidToString(quor::kit::kPrimaryInterfaceGuid)},
        {hardwareId(quor::kit::kDefaultFallbackId), quor::kit::guidToString(quor::kit::kFallbackInterfaceGuid)},
    };
    const auto sections = modelsSections(inf);
    // The package's programs are x64.
    EXPECT_NE(std::find_if(sections.begin(), sections.end(),
                           [](const std::string& s) { return lower(s).find(".ntamd64") != std::string::npos; }),
              sections.end());
    for (const auto& models : sections) {
        SCOPED_TRACE(models);
        const auto it = inf.find(lower(models));
        ASSERT_NE(it, inf.end()) << "[Manufacturer] names a models section that is not there";
        std::map<std::string, std::string> bound;
        for (const auto& line : it->second) {
            const auto f = fields(line.substr(line.find('=') + 1));
            ASSERT_GE(f.size(), 2u) << line;
            const std::string& install = f[0];
            EXPECT_EQ(lower(value(inf, install, "Include")), "winusb.inf") << install;
            EXPECT_EQ(lower(value(inf, install, "Needs")), "winusb.nt") << install;
            EXPECT_EQ(lower(value(inf, install + ".Services", "Include")), "winusb.inf") << install;
            EXPECT_EQ(lower(value(inf, install + ".Services", "Needs")), "winusb.nt.services") << install;
            const auto guids = interfaceGuids(inf, install);
            EXPECT_EQ(guids.size(), 1u) << install << " registers " << guids.size() << " interface GUIDs";
            for (size_t i = 1; i < f.size(); ++i) bound[lower(f[i])] = guids.empty() ? "" : guids.front();
        }
        EXPECT_EQ(bound, wanted);
    }
}

TEST(DriverInf, IsAUsbDevicePackageOfThisRelease)
{
    const Inf inf = readInf(infPath());
    EXPECT_EQ(unquote(value(inf, "Version", "Signature")), "$Windows NT$");
    EXPECT_EQ(lower(value(inf, "Version", "Class")), "usbdevice");
    EXPECT_EQ(lower(value(inf, "Version", "ClassGuid")), "{88bae032-5a81-49f0-bc3d-a4ff138216d6}");
    // What a signed package's catalog is called; signing fills it in.
    EXPECT_EQ(lower(value(inf, "Version", "CatalogFile")), "quorusb.cat");
    // DriverVer = MM/DD/YYYY,W.X.Y.Z: the release's version, so that Windows
    // takes a newer package over an older one.
    const auto driverVer = fields(value(inf, "Version", "DriverVer"));
    ASSERT_EQ(driverVer.size(), 2u);
    int month = 0, day = 0, year = 0;
    char end = 0;
    EXPECT_EQ(std::sscanf(driverVer[0].c_str(), "%2d/%2d/%4d%c", &month, &day, &year, &end), 3) << driverVer[0];
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 2000) << driverVer[0];
    EXPECT_EQ(driverVer[1], std::string(QUORUSB_PROJECT_VERSION) + ".0");
}

}  // namespace
