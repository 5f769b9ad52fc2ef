// What the capture tests share: reading a capture back the way its users do
// (tshark, field by field), a directory of their own, and the transfers they
// write.
#ifndef TESTS_QUORUSB_KIT_CAPTURE_TSHARK_READING_H
#define TESTS_QUORUSB_KIT_CAPTURE_TSHARK_READING_H

#include "kit/usbmon_capture.h"
#include "platform/clock.h"
#include "sim_card_test.h"

#include <gtest/gtest.h>

#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace capture_test {

// GoogleTest on Windows has only its simple regular expressions, where "."
// stops at a line end as "[^\n]" does elsewhere; lines end in CR LF there.
#if defined(_WIN32)
#define ANY_ON_THE_LINE ".*"
#define LINE_END "\r?\n"
#else
#define ANY_ON_THE_LINE "[^\n]*"
#define LINE_END "\n"
#endif

// The hardest end a process can meet: no handler, no flush, no destructor.
#if defined(_WIN32)
[[noreturn]] inline void killThisProcess()
{
    TerminateProcess(GetCurrentProcess(), 9);
    std::_Exit(9);
}
inline ::testing::ExitedWithCode killedThisWay()
{
    return ::testing::ExitedWithCode(9);
}
#else
[[noreturn]] inline void killThisProcess()
{
    std::raise(SIGKILL);
    std::_Exit(9);
}
inline ::testing::KilledBySignal killedThisWay()
{
    return ::testing::KilledBySignal(SIGKILL);
}
#endif

using quor::kit::CapturedTransfer;
using quor::kit::SetupPacket;
using quor::kit::TransferStatus;
using quor::kit::UsbmonCapture;

constexpr uint64_t kStartUs = 1700000000123456ull;  // 2023-11-14 22:13:20.123456 UTC
constexpr uint8_t kBus = 3;
constexpr uint8_t kDevice = 7;
constexpr uint8_t kControl = 0, kBulk = 2, kInterrupt = 3;

// A directory of our own under /tmp, made on first use: its name is fixed
// text and mkdtemp's letters and digits only, so it can go on a shell
// command line.
class TempDir {
public:
    ~TempDir()
    {
        for (const auto& f : files_) std::remove(f.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    std::string file(const std::string& name)
    {
        if (path_.empty()) {
            char dir[] = "/tmp/quorusb_capture_XXXXXX";
            if (!mkdtemp(dir)) {
                ADD_FAILURE() << "cannot create a directory under /tmp";
                return "/nonexistent/" + name;
            }
            path_ = dir;
        }
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

inline std::string runCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

inline bool haveTshark()
{
    static const bool found = !runCommand("command -v tshark 2>/dev/null").empty();
    return found;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Row = std::map<std::string, std::string>;

// The chosen fields of every frame, as tshark prints them.
inline std::vector<Row> decode(TempDir& dir, const std::string& capture, const std::vector<std::string>& fields)
{
    const std::string errors = dir.file("tshark.err");
    std::string command = "tshark -r '" + capture + "' -T fields -E separator=, -E occurrence=a -E aggregator=/";
    for (const auto& f : fields) command += " -e " + f;
    command += " 2>'" + errors + "'";
    int status = -1;
    const std::string out = runCommand(command, &status);
    EXPECT_EQ(status, 0) << command << "\n" << readFile(errors);
    // tshark reports damaged files ("cut short", "isn't a capture file") as
    // its own lines on stderr.
    EXPECT_EQ(readFile(errors).find("tshark:"), std::string::npos) << readFile(errors);

    std::vector<Row> rows;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        Row row;
        size_t from = 0;
        for (const auto& f : fields) {
            size_t comma = line.find(',', from);
            if (comma == std::string::npos) comma = line.size();
            row[f] = line.substr(from, comma - from);
            from = comma + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

// Data bytes as tshark files them: control OUT data, control IN response
// data, or anything else it leaves undissected.
inline std::string dataOf(const Row& row)
{
    return row.at("usb.data_fragment") + row.at("usb.control.Response") + row.at("usb.capdata");
}

// Frames of a classic pcap file, with length checks; for the checks that
// must hold without tshark.
inline std::vector<std::string> pcapRecords(const std::string& file)
{
    std::vector<std::string> records;
    size_t at = 24;
    while (at + 16 <= file.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(file.data() + at + 8);
        const uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
        if (at + 16 + length > file.size()) break;
        records.push_back(file.substr(at + 16, length));
        at += 16 + length;
    }
    return records;
}

inline CapturedTransfer controlTransfer(const SetupPacket& setup)
{
    CapturedTransfer t;
    t.busNumber = kBus;
    t.deviceAddress = kDevice;
    t.endpoint = (setup.bmRequestType & 0x80) ? 0x80 : 0x00;
    t.attributes = kControl;
    t.setup = &setup;
    t.requested = setup.wLength;
    return t;
}

inline CapturedTransfer pipeTransfer(uint8_t endpoint, uint8_t attributes, uint32_t requested)
{
    CapturedTransfer t;
    t.busNumber = kBus;
    t.deviceAddress = kDevice;
    t.endpoint = endpoint;
    t.attributes = attributes;
    t.requested = requested;
    return t;
}

}  // namespace capture_test

#endif
