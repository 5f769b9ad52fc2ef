#include "arguments.h"

#include "exit_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

namespace kelcard {

namespace {

bool digitsOf(const std::string& text, size_t from, int base, uint64_t max, uint64_t& out)
{
    if (from >= text.size()) return false;
    uint64_t value = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        if (static_cast<uint64_t>(digit) > max ||
            value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
}

// Opens `path` for appending (creating it), which changes nothing in it, and
// closes it again: false with errno when that fails.
#if defined(_WIN32)
// No named pipe in the file system there can block an open, so a plain
// open does.
bool openForAppend(const std::string& path)
{
    const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    ::_close(fd);
    return true;
}
#else
// O_NONBLOCK keeps a named pipe without a reader from blocking here.
bool openForAppend(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
#endif

bool hexPrefix(const std::string& text) { return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

ToolError wants(const std::string& what, uint64_t max, const std::string& text, bool hex)
{
    char range[64];
    std::snprintf(range, sizeof range, "0 to 0x%llx", static_cast<unsigned long long>(max));
    return usageError(what + " wants a " + (hex ? "hexadecimal " : "") + "number from " + range + ", not '" + text +
                      "'");
}

}  // namespace

uint64_t parseNumber(const std::string& text, const std::string& what, uint64_t max)
{
    uint64_t value = 0;
    const bool ok = hexPrefix(text) ? digitsOf(text, 2, 16, max, value) : digitsOf(text, 0, 10, max, value);
    if (!ok) throw wants(what, max, text, false);
    return value;
}

uint64_t parseHex(const std::string& text, const std::string& what, uint64_t max)
{
    uint64_t value = 0;
    if (!digitsOf(text, hexPrefix(text) ? 2 : 0, 16, max, value)) throw wants(what, max, text, true);
    return value;
}

std::vector<uint8_t> readWholeFile(const std::string& path, const std::string& what, uint64_t maxBytes)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw usageError(what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw usageError(what + " " + path + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        throw usageError(what + " " + path + " has " + std::to_string(st.st_size) + " bytes; at most " +
                         std::to_string(maxBytes) + " fit");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw usageError(what + " " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw usageError(what + " " + path + ": read failed");
    return bytes;
}

void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw usageError("cannot create " + path + ": " + std::strerror(errno));
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) throw ToolError(kExitCardFailure, "writing " + path + " failed");
}

void checkWritable(const std::string& path, const std::string& what)
{
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) throw usageError(what + " " + path + " is a folder, not a file");
    if (!openForAppend(path)) throw usageError(what + " " + path + " cannot be written: " + std::strerror(errno));
    if (!existed) ::unlink(path.c_str());
}

std::string hexWord(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string hexBytes(const uint8_t* data, size_t size, const char* separator)
{
    std::string out;
    char byte[3];
    for (size_t i = 0; i < size; ++i) {
        if (i) out += separator;
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}

}  // namespace kelcard
