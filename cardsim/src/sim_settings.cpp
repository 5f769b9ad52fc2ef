/*
 * Builds the simulated card's settings from QUORUSB_SIM_* environment variables. fromEnvironment()
 * starts from a default SimSettings and passes its fields to small readers, which overwrite a
 * field only when the variable's text is acceptable. Numbers go through parseUnsigned(), so a
 * malformed or oversized value leaves the default standing. That happens silently except for the
 * card count, which warns.
 */
#include "cardsim/sim_settings.h"

#include "settings_warning.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cardsim {

namespace {

// Folds "set but empty" into "unset", so callers have a single null check. The pointer is getenv's
// own storage: use or copy it before the environment changes.
const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

bool parseUnsigned(const char* text, int base, unsigned long long max, unsigned long long& out)
{
    if (!text) return false;
    // strtoull sets errno on overflow but never clears it, so a stale error would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    // The whole text must be the number: no digits leaves end at text, and trailing characters
    // leave *end nonzero. strtoull negates after a minus instead of failing
    // ("-18446744073709551615" would give 1), hence the test for '-'. out is written only on
    // success.
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') return false;
    out = v;
    return true;
}

// T must be an unsigned type, as its all-ones value serves as the upper limit. For an 8-bit T,
// ~T{0} is the int -1 and the cast makes it 255, so hex "100" (256) is refused rather than
// truncated to 0.
template <class T>
void readNumber(const char* name, int base, T& field)
{
    unsigned long long v = 0;
    if (parseUnsigned(env(name), base, static_cast<T>(~T{0}), v)) field = static_cast<T>(v);
}

void readFlag(const char* name, bool& field)
{
    const char* v = env(name);
    if (!v) return;
    if (std::strcmp(v, "1") == 0) field = true;
    else if (std::strcmp(v, "0") == 0) field = false;
}

// "0AB1C0DD,12345678"; an empty value (set but empty) means no codes.
void readIdCodes(std::vector<uint32_t>& field)
{
    // Read directly, since env() would turn an empty value into null and keep the default list.
    const char* raw = std::getenv("QUORUSB_SIM_ID_CODES");
    if (!raw) return;
    std::vector<uint32_t> codes;
    std::string text(raw);
    size_t pos = 0;
    // For "0AB1C0DD,12345678" the items start at 0 and 9, and pos ends at 18, past the size of 17.
    // A trailing comma is accepted, but an empty item between commas fails to parse.
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        unsigned long long v = 0;
        if (!parseUnsigned(item.c_str(), 16, 0xFFFFFFFFull, v)) return;  // the whole value or nothing
        codes.push_back(static_cast<uint32_t>(v));
        pos = comma + 1;
    }
    if (codes.size() > 255) return;
    field = codes;
}

// A card count the bus cannot carry is refused aloud: a user who asked for
// several cards and silently got one would look for the fault elsewhere.
void readCardCount(unsigned& field)
{
    const char* text = env("QUORUSB_SIM_CARDS");
    if (!text) return;
    unsigned long long v = 0;
    // Zero parses as a number, so the lower bound needs its own test.
    if (parseUnsigned(text, 10, kMaxSimCards, v) && v >= 1) {
        field = static_cast<unsigned>(v);
        return;
    }
    quor::warnAboutSetting(quor::Setting::SimCards,
                           "QUORUSB_SIM_CARDS=%s is not understood and is ignored; it takes the number of "
                           "simulated cards, 1 to %u. Using 1.",
                           text, kMaxSimCards);
}

}  // namespace

SimSettings SimSettings::fromEnvironment()
{
    SimSettings s;
    readFlag("QUORUSB_SIM_PRESENT", s.present);
    readCardCount(s.cards);
    readFlag("QUORUSB_SIM_HELD_ELSEWHERE", s.heldElsewhere);
    if (const char* serial = env("QUORUSB_SIM_SERIAL")) s.serialNumber = serial;
    readNumber("QUORUSB_SIM_BULK_BANDWIDTH", 10, s.bulkBytesPerSecond);
    readFlag("QUORUSB_SIM_PACK_REPLIES", s.packReplies);
    // In base 16 "10" means 16 and a 0x prefix is allowed; the base 10 settings refuse "0x10"
    // because parsing stops at the x.
    readNumber("QUORUSB_SIM_FPGA_VERSION", 16, s.fpgaVersion);
    readFlag("QUORUSB_SIM_FPGA_CONFIGURED", s.fpgaConfiguredAtPowerUp);
    readNumber("QUORUSB_SIM_FPGA_STREAM_BYTES", 10, s.fpgaStreamBytes);
    readNumber("QUORUSB_SIM_STREAM_IDLE_MS", 10, s.streamIdleMs);
    readNumber("QUORUSB_SIM_DONE_PIN_POLL", 10, s.donePinRisesAtPoll);
    readFlag("QUORUSB_SIM_DONE_PIN_NEVER", s.donePinNever);
    readNumber("QUORUSB_SIM_FIRMWARE_VERSION", 16, s.firmwareVersion);
    readFlag("QUORUSB_SIM_BOARD_VARIANT_BIT", s.boardVariantBit);
    readNumber("QUORUSB_SIM_I2C_STATUS_A", 16, s.statusByteA);
    readNumber("QUORUSB_SIM_I2C_STATUS_B", 16, s.statusByteB);
    readNumber("QUORUSB_SIM_STATUS_GLITCH_READ", 10, s.statusGlitchAtRead);
    readNumber("QUORUSB_SIM_PROM_ERASE_POLLS", 10, s.promErasePolls);
    readNumber("QUORUSB_SIM_PROM_ERASE_STATUS", 10, s.promEraseStatus);
    readIdCodes(s.idCodes);
    readNumber("QUORUSB_SIM_REF_CLOCKS", 16, s.refClocks);
    readNumber("QUORUSB_SIM_LINK_TRAINING_MS", 10, s.linkTrainingMs);
    readFlag("QUORUSB_SIM_SUT_POWERED", s.sutPowered);
    readNumber("QUORUSB_SIM_SUT_SPEED", 10, s.sutMaxSpeed);
    readNumber("QUORUSB_SIM_SUT_WIDTH", 10, s.sutMaxWidth);
    readNumber("QUORUSB_SIM_COMPLETION_SEND_US", 10, s.completionSendUs);
    readFlag("QUORUSB_SIM_COMPLETION_NEVER_SENT", s.completionNeverSent);
    if (const char* sut = env("QUORUSB_SIM_SUT")) s.sut = sut;
    if (const char* report = env("QUORUSB_SIM_SUT_REPORT")) s.sutReport = report;
    readNumber("QUORUSB_SIM_SUT_TIMEOUT_MS", 10, s.sutCompletionTimeoutMs);
    readFlag("QUORUSB_SIM_SUT_REPLAY_GAPS", s.sutReplayKeepsGaps);
    readNumber("QUORUSB_SIM_INTERRUPT_MS", 10, s.interruptEveryMs);
    return s;
}

}  // namespace cardsim
