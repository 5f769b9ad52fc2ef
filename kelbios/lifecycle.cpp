// PCIEKELInitHardwareDriver, PCIEKELCloseHardwareDriver and the entry points
// this card does not support.
#include "KelBios.h"
#include "bios_log.h"
#include "bios_status.h"
#include "config_file.h"
#include "link_setup.h"
#include "module_state.h"
#include "platform/clock.h"
#include "platform/file_open.h"
#include "register_map.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>


namespace kelbios {

namespace {

constexpr unsigned long kVersionMajor = 3;
constexpr unsigned long kVersionMinor = 7;
constexpr uint32_t kOpenRetryMs = 200;
constexpr uint32_t kDisplayPauseMs = 1000;
constexpr uint32_t kFinalPauseMs = 16;
constexpr const char* kImagePath = "gen3_ex_kel.rbf";

void store(uint32_t* out, uint32_t value)
{
    // A caller that passes no word does not want the value.
    if (out) *out = value;
}

// Tries at least once, even with a timeout of 0, and counts only its own sleeps, not the time
// spent inside open(). With timeoutMs = 500 the sum goes 200, 400, 600, so the third failed
// attempt gives up.
_PCIEKEL_STATUS_t openConnection(CQuorUSBKelBiosDevice& device, uint32_t timeoutMs)
{
    const unsigned long t = timeoutMs;
    logAndMirror("Establishing USB connection(timeout=%lums)  .", t);
    uint64_t elapsed = 0;  // the sum of the sleeps; wide so it cannot wrap
    while (!device.open(0)) {
        log("failed.\n");
        quor::platform::sleepMs(kOpenRetryMs);
        elapsed += kOpenRetryMs;
        if (elapsed >= timeoutMs) {
            static const char* const kText = "\nERROR: Device could not be opened (timeout after %lums)\nCheck USB connection\n";
            log(kText, t);
            // With a log file the user would not see the error, so it also goes to standard error;
            // when the log is standard output it has just been shown there.
            if (!logIsStandardOutput()) std::fprintf(stderr, kText, t);
            return PCIEKEL_STATUS_HW_INIT_FAILED;
        }
        log("Retrying opening device  .");
    }
    logAndMirror("\nUSB connection to KEL card established\n");
    return PCIEKEL_STATUS_SUCCESS;
}

// Opens the image for reading without waiting on it. Null when it cannot be
// opened at all; `regular` tells whether it is a regular file.
std::FILE* openImage(bool& regular)
{
    return quor::platform::openForReadingNoWait(kImagePath, regular);
}

// The whole raw configuration stream, in memory while it is streamed. An
// empty file holds no design: it is not loaded either.
bool readImage(std::FILE* file, std::vector<uint8_t>& image)
{
    // The size is found by seeking to the end, so the position must go back to the start before
    // the read below.
    if (std::fseek(file, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file);
    // A failed ftell gives -1 and is refused together with an empty file. The upper limit is there
    // because progOneFpga is given the length as 32 bits, and a larger size would be cut by the
    // cast.
    if (size <= 0 || static_cast<unsigned long>(size) > 0xFFFFFFFFul || std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    // Caught here so that a lack of memory is reported as an image that was not loaded, instead of
    // ending the whole call in the entry point's catch.
    try {
        image.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return std::fread(image.data(), 1, image.size(), file) == image.size();
}

// Finds, reads and streams the image, then asks the card whether it is configured. The version is
// remembered only after the done pin has confirmed the load, so a failed attempt does not update
// it.
_PCIEKEL_STATUS_t loadImage(CQuorUSBKelBiosDevice& device)
{
    ModuleState& s = state();
    logAndMirror("Loading Fpga image.\n");
    bool regular = false;
    std::FILE* file = openImage(regular);
    if (!file) {
        log("Fpga image not found.***ERROR***\n");
        mirror("Hardware Initialization Failed:Fpga image not found ***ERROR***.\n");
        return PCIEKEL_STATUS_HW_INIT_FAILED;
    }
    // Closes the file on every way out, including an exception; the failure branches below close
    // it earlier through reset().
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);

    // Starts as an error, so a file that is not regular or could not be read falls into the
    // failure branch below without a call to the card.
    int32_t loaded = QUOR_ERR_NO_MEMORY;
    {
        // The inner block frees the image's memory before the checks that follow.
        std::vector<uint8_t> image;
        // An image that cannot be read whole, or is no regular file, is not loaded.
        if (regular && readImage(file, image)) loaded = device.progOneFpga(image.data(), static_cast<uint32_t>(image.size()));
    }
    if (loaded != 0) {
        log("Fpga image not loaded.***ERROR***\n");
        closer.reset();
        mirror("Hardware Initialization Failed:Fpga image not loaded ***ERROR***.\n");
        return PCIEKEL_STATUS_HW_INIT_FAILED;
    }

    uint32_t version = 0;
    uint8_t donePin = 0;
    device.readFpga(&version, 1, reg::FPGA_VERSION, 0);
    // A failed read of the pin counts the same as a pin that is not set.
    if (device.readFpgaDonePin(&donePin, 1) != 0 || donePin == 0) {
        closer.reset();
        log("Fpga image not programmed correctly.***ERROR***\n");
        mirror("Hardware Initialization Failed:Fpga image not programmed correctly ***ERROR***.\n");
        return PCIEKEL_STATUS_HW_INIT_FAILED;
    }
    logAndMirror("Fpga image loaded.\n");
    // A version of 0 would also be stored, but initHardwareDriver takes 0 as nothing remembered
    // and then loads the image again.
    s.rememberedFpgaVersion = version;
    return PCIEKEL_STATUS_SUCCESS;
}

// The major number is in bits 31..24 and the minor in bits 23..16, so 0x03070000 shows as "3.7";
// the low 16 bits are not shown.
_PCIEKEL_STATUS_t showVersion(CQuorUSBKelBiosDevice& device)
{
    uint32_t version = 0;
    KELBIOS_TRY(device.RegRead(reg::FPGA_VERSION, &version));
    char text[32];
    std::snprintf(text, sizeof text, "%lu.%lu", static_cast<unsigned long>(version >> 24),
                  static_cast<unsigned long>((version >> 16) & 0xFF));
    logAndMirror("Fpga version %s\n", text);
    device.writeDisplay(text, static_cast<uint32_t>(std::strlen(text)));
    quor::platform::sleepMs(kDisplayPauseMs);
    return PCIEKEL_STATUS_SUCCESS;
}

// Runs once the link is up: marks that in the control register, then takes speed and width from
// one read of the speed register, so that both describe the same moment.
_PCIEKEL_STATUS_t reportLink(CQuorUSBKelBiosDevice& device, uint32_t* linkSpeedOut)
{
    uint32_t control = 0;
    KELBIOS_TRY(device.RegRead(reg::LINK_CONTROL, &control));
    // Written back with the bits just read, so that the register's other settings are kept.
    KELBIOS_TRY(device.RegWrite(reg::LINK_CONTROL, control | reg::kLinkControlLinkUpBit));

    uint32_t word = 0;
    KELBIOS_TRY(device.RegRead(reg::LINK_SPEED, &word));
    log("Speed register value = 0x%x\n", word);

    const unsigned long width = (word >> reg::kLinkWidthShift) & reg::kLinkWidthMask;
    const uint32_t speed = decodeLinkSpeed(word);
    // Tested from the fastest down, so the highest speed wins if several bits are set. With none
    // set no line is written, but the decoded speed is still stored for the caller.
    if (word & reg::kCurrentSpeed8GT)
        logAndMirror("Link active (x%lu @ 8.0GT/s)\n", width);
    else if (word & reg::kCurrentSpeed5GT)
        logAndMirror("Link active (x%lu @ 5.0GT/s)\n", width);
    else if (word & reg::kCurrentSpeed2_5GT)
        logAndMirror("Link active (x%lu @ 2.5GT/s)\n", width);
    store(linkSpeedOut, speed);

    char text[32];
    std::snprintf(text, sizeof text, "%lux%lu ", static_cast<unsigned long>(speed), width);
    // Exactly four characters are sent. Speed 3 and width 8 give "3x8 ", where the blank fills the
    // fourth place; width 16 gives "3x16 ", whose blank is left off.
    device.writeDisplay(text, 4);
    quor::platform::sleepMs(kFinalPauseMs);
    return PCIEKEL_STATUS_SUCCESS;
}

}  // namespace

}  // namespace kelbios

using namespace kelbios;

namespace {

// The order matters: the connection comes before any register access, the image before the
// settings, since those are written to FPGA registers, and the settings before the link is
// programmed. The first failing step ends the call, except for the configuration file.
_PCIEKEL_STATUS_t initHardwareDriver(uint32_t timeout, uint32_t* configuredSpeedOut, uint32_t* linkSpeedOut)
{
    ModuleState& s = state();
    // Both outputs get their defaults before any step can fail, so the caller finds defined values
    // even after an error.
    store(configuredSpeedOut, 1);
    store(linkSpeedOut, 1);

    log("****************************************\n");
    log("*** Quorant KEL Bios SW Version %lu.%lu ***\n", kVersionMajor, kVersionMinor);
    log("****************************************\n");
    if (!logIsStandardOutput()) {
        mirror("****************************************\n");
        mirror("*** Quorant KEL Bios SW Version %lu.%lu ***\n", kVersionMajor, kVersionMinor);
        mirror("****************************************\n");
        // Shows the banner before the wait for the connection, which may last the whole timeout.
        std::fflush(stdout);
    }
    log("PCIEKELInitHardwareDriver (timeout=%lums)\n", static_cast<unsigned long>(timeout));

    // The object is created once and kept in the module state: closeHardwareDriver closes its
    // connection but does not delete it, so a later call opens the same object again.
    if (!s.device) {
        s.device = new (std::nothrow) CQuorUSBKelBiosDevice(nullptr, quor::kit::kPrimaryInterfaceGuid, 0);
        if (!s.device) {
            log("ERROR: Device could not be created\n");
            return PCIEKEL_STATUS_HW_INIT_FAILED;
        }
    }
    CQuorUSBKelBiosDevice& device = *s.device;

    KELBIOS_TRY(openConnection(device, timeout));
    device.writeDisplay("Conn", 4);
    quor::platform::sleepMs(kDisplayPauseMs);

    uint32_t version = 0;
    uint8_t donePin = 0;
    // The results of these two reads are not checked. Both variables start at 0, and a done pin
    // left at 0 leads to a load.
    device.readFpga(&version, 1, reg::FPGA_VERSION, 0);
    device.readFpgaDonePin(&donePin, 1);
    // Loading is skipped only when this process has loaded an image before, the FPGA is still
    // configured and its version is the remembered one. A card that lost its configuration
    // meanwhile fails the done pin test and is loaded again.
    if (s.rememberedFpgaVersion != 0 && donePin == 1 && version == s.rememberedFpgaVersion)
        log("Fpga image already loaded.\n");
    else
        KELBIOS_TRY(loadImage(device));

    KELBIOS_TRY(showVersion(device));

    // The status is dropped because readConfigFile first sets speed 3 and width 1: without a file
    // the link comes up with these, and after an error part way the values already applied stay.
    readConfigFile(device);
    if (s.configuredLinkSpeed == PCIEKEL_SPEED_8_0GT)
        logAndMirror("Capabilities: Linkspeed=8.0GT/s Linkwidth=x%lu\n",
                     static_cast<unsigned long>(s.configuredLinkWidth));
    else
        logAndMirror("Capabilities: Linkspeed=%s Linkwidth=x%lu\n",
                     s.configuredLinkSpeed == PCIEKEL_SPEED_5_0GT ? "5GT/s" : "2.5GT/s",
                     static_cast<unsigned long>(s.configuredLinkWidth));
    store(configuredSpeedOut, s.configuredLinkSpeed);

    KELBIOS_TRY(programLink(device));
    // The link gets the full timeout again, not what the connection left over, so with 5000 the
    // two waits may add up to about 10 seconds, besides the display pauses.
    KELBIOS_TRY(waitForLink(device, timeout));
    return reportLink(device, linkSpeedOut);
}

// The error registers are read first because they need the open connection. A recorded time-out
// only sets the result; the display, the pause and the closing still follow.
_PCIEKEL_STATUS_t closeHardwareDriver()
{
    ModuleState& s = state();
    log("PCIEKELCloseHardwareDriver\n");
    // Without a device object there was nothing to open, so closing counts as done.
    if (!s.device) return PCIEKEL_STATUS_SUCCESS;
    CQuorUSBKelBiosDevice& device = *s.device;

    _PCIEKEL_STATUS_t result = PCIEKEL_STATUS_SUCCESS;
    uint32_t errors = 0;
    if (device.readFpga(&errors, 1, reg::CFG_ERROR_STATUS, 0) != 0) return PCIEKEL_STATUS_REG_READ_FAILED;
    if (errors & reg::kCompletionTimeoutError) {
        log("Completion Time Out Error Detected...\n");
        log("New Config Request with same Tag is received even before the Completion is sent for the old Config "
            "Request.\n");
        if (device.readFpga(&errors, 1, reg::CFG_ERROR_STATUS, 0) != 0) return PCIEKEL_STATUS_REG_READ_FAILED;
        // The tag comes from the second read of the register, not from the value tested above.
        log("Tag Field of Configuration Requests = %1d.\n", static_cast<int>((errors >> reg::kTagShift) & reg::kTagMask));
        uint32_t ticks = 0;
        KELBIOS_TRY(device.RegRead(reg::CFG_COMPLETION_TIME, &ticks));
        // The counter value times its period gives nanoseconds. A float holds 24 significant bits,
        // so counts above 16777216 may be rounded.
        log("Time taken by KEL to send the Completion = %fns.\n",
            static_cast<double>(static_cast<float>(ticks) * reg::kCounterPeriodNs));
        KELBIOS_TRY(device.RegRead(reg::CFG_REQUEST_INTERVAL, &ticks));
        log("Time between two Configuration Requests = %fns.\n",
            static_cast<double>(static_cast<float>(ticks) * reg::kCounterPeriodNs));
        result = PCIEKEL_STATUS_TIMEOUT;
    }

    device.writeDisplay("Stop", 4);
    quor::platform::sleepMs(kDisplayPauseMs);
    device.close();
    log("Device closed\n\n\n");
    // flushedOnError writes the log out only for failures, so a successful close needs its own
    // write-out.
    std::fflush(logStream());
    return result;
}

}  // namespace

// No exception may reach a C caller: one that escapes (memory exhausted)
// ends the call as a failed bring-up.
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELInitHardwareDriver(uint32_t timeout, uint32_t* configuredSpeedOut,
                                                                   uint32_t* linkSpeedOut)
{
    try {
        // A failure writes the buffered log out before the caller sees the status; after a success
        // the lines may stay in the buffer.
        return flushedOnError(initHardwareDriver(timeout, configuredSpeedOut, linkSpeedOut));
    } catch (...) {
        return flushedOnError(PCIEKEL_STATUS_HW_INIT_FAILED);
    }
}

extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELCloseHardwareDriver(void)
{
    try {
        return flushedOnError(closeHardwareDriver());
    } catch (...) {
        return flushedOnError(PCIEKEL_STATUS_REG_READ_FAILED);
    }
}

// One function under the five names of the entry points this card does not
// support; it reads no argument, so any argument list a caller uses is fine.
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELEnableOptionRom(...)
{
    return PCIEKEL_STATUS_NOT_SUPPORTED;
}
// An alias names its target by linker symbol, so the target must be defined in this same file and
// keep its C linkage.
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIKEELDisableOptionRom(...) __attribute__((alias("PCIEKELEnableOptionRom")));
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELSetOptionRomLocation(...)
    __attribute__((alias("PCIEKELEnableOptionRom")));
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELProgramOptionRomContents(...)
    __attribute__((alias("PCIEKELEnableOptionRom")));
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELGenerateTLP(...) __attribute__((alias("PCIEKELEnableOptionRom")));

// The link's speed and width as the card reports them, for programs that
// present them (the BIOS itself reports them when the link comes up).
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELGetTrainedLink(uint32_t* speedOut, uint32_t* widthOut)
{
    try {
        CQuorUSBKelBiosDevice* device = state().device;
        // Before the first initialisation there is no object to ask, which is reported like a
        // failed read.
        if (!device) return PCIEKEL_STATUS_REG_READ_FAILED;
        uint32_t word = 0;
        const _PCIEKEL_STATUS_t read = device->RegRead(reg::LINK_SPEED, &word);
        if (read != PCIEKEL_STATUS_SUCCESS) return flushedOnError(read);
        // Reached only after a good read, so a failure leaves the caller's values as they were.
        // Either pointer may be null when that value is not wanted.
        if (speedOut) *speedOut = decodeLinkSpeed(word);
        if (widthOut) *widthOut = (word >> reg::kLinkWidthShift) & reg::kLinkWidthMask;
        return PCIEKEL_STATUS_SUCCESS;
    } catch (...) {
        return flushedOnError(PCIEKEL_STATUS_REG_READ_FAILED);
    }
}
