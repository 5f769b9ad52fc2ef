// PCIEKELReadConfigRequest and PCIEKELWriteConfigCompletion: the host side of
// the card's configuration-request mailbox.
#include "KelBios.h"
#include "bios_log.h"
#include "hex_text.h"
#include "link_setup.h"
#include "module_state.h"
#include "platform/clock.h"
#include "register_map.h"
#include "tlp_trace.h"

#include <algorithm>

namespace kelbios {

namespace {

constexpr uint32_t kRequestBytes = 16;
constexpr uint32_t kProgressEvery = 1000;

// Calls before any initialisation have no card to ask: they fail as a
// register access on a closed card would.
CQuorUSBKelBiosDevice* device() { return state().device; }

bool read(uint32_t address, uint32_t& value) { return device()->readFpga(&value, 1, address, 0) == 0; }
bool write(uint32_t address, uint32_t value) { return device()->writeFpga(&value, 1, address, 0) == 0; }

}  // namespace

}  // namespace kelbios

using namespace kelbios;

namespace {

_PCIEKEL_STATUS_t readConfigRequest(uint32_t timeout, uint32_t* lengthOut, uint32_t* wordsOut,
                                    const uint32_t* knownSpeed, uint32_t* currentSpeedOut)
{
    const uint32_t start = quor::platform::tickMs();
    if (!device()) return PCIEKEL_STATUS_REG_READ_FAILED;
    // Nowhere to put the request: nothing is fetched.
    if (!wordsOut) return PCIEKEL_STATUS_REG_READ_FAILED;

    uint32_t linkSpeed = 0;
    if (!read(reg::LINK_SPEED, linkSpeed)) return PCIEKEL_STATUS_REG_READ_FAILED;
    const uint32_t speed = decodeLinkSpeed(linkSpeed);
    const char* change = nullptr;
    if (linkSpeed & reg::kCurrentSpeed8GT)
        change = "Link speed is changed to 8.0GT/s\n";
    else if (linkSpeed & reg::kCurrentSpeed5GT)
        change = "Link speed is changed to 5.0GT/s\n";
    else if (linkSpeed & reg::kCurrentSpeed2_5GT)
        change = "Link speed is changed to 2.5GT/s\n";
    if (change && (!knownSpeed || *knownSpeed != speed)) logAndMirror("%s", change);
    if (currentSpeedOut) *currentSpeedOut = speed;

    log("PCIEKELReadConfigRequest (timeout=%lums)\n", static_cast<unsigned long>(timeout));
    uint32_t status = 0;
    if (!read(reg::CFG_REQUEST_STATUS, status)) return PCIEKEL_STATUS_REG_READ_FAILED;
    uint32_t iterations = 0;
    while (!(status & reg::kRequestWaiting)) {
        // The card is idle: a good moment to write the log out.
        flushLog();
        ++iterations;
        const uint32_t elapsed = quor::platform::tickMs() - start;
        if (iterations % kProgressEvery == 0)
            log("No request received: iteration number = %1d  time taken = %d ms\n", static_cast<int>(iterations),
                static_cast<int>(elapsed));
        if (elapsed >= timeout) {
            log("ERROR: No request received within %lums (timeout)\n", static_cast<unsigned long>(timeout));
            return PCIEKEL_STATUS_TIMEOUT;
        }
        if (!read(reg::CFG_REQUEST_STATUS, status)) return PCIEKEL_STATUS_REG_READ_FAILED;
    }
    log("Config Request received\n");
    // One run: the four reads in flight together.
    if (device()->readFpga(wordsOut, reg::kRequestWords, reg::CFG_REQUEST_WORD0, 0) != 0)
        return PCIEKEL_STATUS_REG_READ_FAILED;
    if (lengthOut) *lengthOut = kRequestBytes;
    // "Request   : %08lx %08lx %08lx %08lx\n", by hand.
    char line[13 + reg::kRequestWords * 9 + 1] = "Request   : ";
    char* at = line + 12;
    for (uint32_t i = 0; i < reg::kRequestWords; ++i) {
        at = putHex(at, wordsOut[i], 8);
        *at++ = i + 1 < reg::kRequestWords ? ' ' : '\n';
    }
    *at = '\0';
    logText(line);
    traceTlp(logStream(), wordsOut, kRequestBytes, "<<");
    return PCIEKEL_STATUS_SUCCESS;
}

_PCIEKEL_STATUS_t writeConfigCompletion(const uint32_t* words, uint32_t byteCount, uint32_t timeout)
{
    const uint32_t start = quor::platform::tickMs();
    if (!device()) return PCIEKEL_STATUS_REG_WRITE_FAILED;
    // No words to hand over: nothing of them can be read.
    if (!words) byteCount = 0;

    log("PCIEKELWriteConfigCompletion (timeout=%lums)\n", static_cast<unsigned long>(timeout));
    log("Completion: ");
    const uint32_t given = byteCount / 4;
    // Words beyond the card's completion registers would overwrite its error
    // and timing registers; the card cannot send them anyway.
    const uint32_t sent = std::min<uint32_t>(given, reg::kCompletionWords);
    // One run: the writes in flight together.
    uint32_t written = sent;
    const bool ok = sent == 0 || device()->writeFpga(words, sent, reg::CFG_COMPLETION_WORD0, 0, &written) == 0;
    // The words go to the log as far as the one whose write failed.
    const uint32_t listed = ok ? given : std::min(written + 1, sent);
    for (uint32_t i = 0; i < listed; ++i) {
        char text[10];
        *putHex(text, words[i], 8) = ' ';
        text[9] = '\0';
        logText(text);
    }
    if (!ok) return PCIEKEL_STATUS_REG_WRITE_FAILED;
    traceTlp(logStream(), words, byteCount, ">>");
    if (!write(reg::CFG_ACCESS_CONTROL, reg::kSoftwareMode | reg::kSendCompletion))
        return PCIEKEL_STATUS_REG_WRITE_FAILED;
    for (;;) {
        uint32_t access = 0;
        if (!read(reg::CFG_ACCESS_CONTROL, access)) return PCIEKEL_STATUS_REG_READ_FAILED;
        if (!(access & reg::kSendCompletion)) break;
        if (quor::platform::tickMs() - start >= timeout) {
            log("ERROR: Completion not sent within %lums (timeout)\n", static_cast<unsigned long>(timeout));
            return PCIEKEL_STATUS_TIMEOUT;
        }
    }
    ModuleState& s = state();
    ++s.completionCounter;
    log("  Completion has been sent %lu\n", static_cast<unsigned long>(s.completionCounter));
    return PCIEKEL_STATUS_SUCCESS;
}

}  // namespace

// No exception may reach a C caller.
extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELReadConfigRequest(uint32_t /*reserved*/, uint32_t timeout,
                                                                  uint32_t* lengthOut, uint32_t* wordsOut,
                                                                  const uint32_t* knownSpeed,
                                                                  uint32_t* currentSpeedOut)
{
    try {
        const _PCIEKEL_STATUS_t status =
            flushedOnError(readConfigRequest(timeout, lengthOut, wordsOut, knownSpeed, currentSpeedOut));
        flushLogIfDue();
        return status;
    } catch (...) {
        return flushedOnError(PCIEKEL_STATUS_REG_READ_FAILED);
    }
}

extern "C" KELBIOS_API _PCIEKEL_STATUS_t PCIEKELWriteConfigCompletion(const uint32_t* words, uint32_t byteCount,
                                                                      uint32_t timeout)
{
    try {
        const _PCIEKEL_STATUS_t status = flushedOnError(writeConfigCompletion(words, byteCount, timeout));
        flushLogIfDue();
        return status;
    } catch (...) {
        return flushedOnError(PCIEKEL_STATUS_REG_WRITE_FAILED);
    }
}
