#include "gen3_design.h"

#include "sim_clock.h"
#include "sut_tlp.h"

#include <algorithm>

namespace cardsim {

namespace {

constexpr uint32_t kForceIdle = 1u << 11;
constexpr uint32_t kStartTraining = 1u << 10;
constexpr unsigned kLinkStateShift = 26;
constexpr uint32_t kLinkStateMask = 0x3u << kLinkStateShift;
constexpr uint32_t kStateDetect = 0;   // nobody on the far side
constexpr uint32_t kStateTraining = 1;
constexpr uint32_t kStateUp = 3;
constexpr uint32_t kCurrentFieldsMask = 0x00FF0000u;  // LINK_SPEED 23..16, read-only
constexpr unsigned kWidthShift = 16;

// Speed code of LINK_SPEED bits 31..29 as programmed (001, 011, 111).
uint32_t programmedSpeed(uint32_t word)
{
    switch (word >> 29) {
    case 0x7: return 3;
    case 0x3: return 2;
    default: return 1;
    }
}

constexpr uint32_t kSoftwareMode = 1u << 0;      // CFG_ACCESS_CONTROL
constexpr uint32_t kSendCompletion = 1u << 1;    // CFG_ACCESS_CONTROL
constexpr uint32_t kRequestWaiting = 1u << 0;    // CFG_REQUEST_STATUS
constexpr uint32_t kTagReused = 1u << 0;         // CFG_ERROR_STATUS
constexpr unsigned kErrorTagShift = 4;           // CFG_ERROR_STATUS 11..4
constexpr uint64_t kTicksPerUs = 125;            // the counters count 8 ns
constexpr uint64_t kNever = SystemUnderTest::kNever;

uint32_t ticks(uint64_t us)
{
    const uint64_t t = us * kTicksPerUs;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

}  // namespace

Gen3Design::~Gen3Design() = default;

void Gen3Design::configured(RegisterStore&)
{
    training_ = false;
    resetMailbox();
}

void Gen3Design::resetMailbox()
{
    softwareMode_ = false;
    softwareModeSinceUs_ = 0;
    completionWordsWritten_ = 0;
    sending_ = false;
    sendAtUs_ = 0;
    sendWords_.clear();
    holding_ = false;
    heldTag_ = 0;
    heldArrivalUs_ = 0;
    anyArrival_ = false;
    lastArrivalUs_ = 0;
    unansweredTags_.reset();
    sut_.reset();
}

bool Gen3Design::linkUp() const
{
    if (!training_ || !settings_.sutPowered) return false;
    const uint64_t now = clock().nowUs();
    return now - trainingStartUs_ >= static_cast<uint64_t>(settings_.linkTrainingMs) * 1000u;
}

uint32_t Gen3Design::linkState() const
{
    if (!training_ || !settings_.sutPowered) return kStateDetect;
    return linkUp() ? kStateUp : kStateTraining;
}

uint32_t Gen3Design::read(RegisterStore& regs, uint32_t address)
{
    advance(regs, clock().nowUs());
    switch (address) {
    case gen3::kLinkStatus:
        return (regs.get(address) & ~kLinkStateMask) | (linkState() << kLinkStateShift);
    case gen3::kLinkSpeed: {
        uint32_t word = regs.get(address) & ~kCurrentFieldsMask;
        if (!linkUp()) return word;
        const uint32_t speed = std::min(programmedSpeed(word), std::max<uint32_t>(1, settings_.sutMaxSpeed));
        uint32_t capable = (regs.get(gen3::kCapableLinkWidth) >> kWidthShift) & 0x1F;
        const uint32_t width = std::min(std::max<uint32_t>(1, capable), std::max<uint32_t>(1, settings_.sutMaxWidth));
        if (settings_.reportCurrentSpeed) word |= 1u << (20 + speed);  // 1 -> bit 21, 2 -> 22, 3 -> 23
        return word | ((width & 0x1F) << kWidthShift);
    }
    default:
        return FpgaDesign::read(regs, address);
    }
}

void Gen3Design::write(RegisterStore& regs, uint32_t address, uint32_t value)
{
    const uint64_t now = clock().nowUs();
    advance(regs, now);
    if (address == gen3::kLinkControl) {
        if (value & kForceIdle) {
            training_ = false;
        } else if ((value & kStartTraining) && !training_) {
            training_ = true;
            trainingStartUs_ = now;
        }
    }
    if (address == gen3::kLinkSpeed) value &= ~kCurrentFieldsMask;
    if (address == gen3::kCfgAccessControl) {
        accessControlWritten(regs, value, now);
        advance(regs, now);  // a send time of 0 sends at once
        return;
    }
    if (address >= gen3::kCfgCompletionWord0 && address < gen3::kCfgCompletionWord0 + gen3::kCfgCompletionWords)
        completionWordsWritten_ = std::max(completionWordsWritten_, address - gen3::kCfgCompletionWord0 + 1);
    FpgaDesign::write(regs, address, value);
}

SutStatus Gen3Design::systemUnderTest(RegisterStore& regs)
{
    advance(regs, clock().nowUs());
    return sut_ ? sut_->status() : SutStatus{};
}

// ---------------------------------------------------------------------------
// Mailbox
//
// The mailbox's registers live in the register store like every other
// register: the design writes them when something happens and reads return
// the store, so values a test puts there stay visible until the mailbox has
// news of its own.

// Requests reach the mailbox while the link is up and software mode is on.
uint64_t Gen3Design::mailboxOpenFromUs() const
{
    if (!training_ || !settings_.sutPowered || !softwareMode_) return kNever;
    const uint64_t upUs = trainingStartUs_ + static_cast<uint64_t>(settings_.linkTrainingMs) * 1000u;
    return std::max(upUs, softwareModeSinceUs_);
}

void Gen3Design::advance(RegisterStore& regs, uint64_t nowUs)
{
    const bool software = (regs.get(gen3::kCfgAccessControl) & kSoftwareMode) != 0;
    if (software && !softwareMode_) softwareModeSinceUs_ = nowUs;
    softwareMode_ = software;

    for (;;) {
        const uint64_t sendAt = sending_ && !settings_.completionNeverSent ? sendAtUs_ : kNever;
        const uint64_t openUs = mailboxOpenFromUs();
        const uint64_t sutAt = sut_ ? sut_->nextActionUs(openUs) : openUs;
        if (sendAt <= sutAt) {
            if (sendAt > nowUs) return;
            completionSent(regs, sendAt);
            continue;
        }
        if (sutAt > nowUs) return;
        if (!sut_) sut_ = SystemUnderTest::create(settings_);
        std::vector<uint32_t> request;
        if (sut_->act(sutAt, request)) requestArrived(regs, request, sutAt);
    }
}

// The send bit takes a snapshot of the completion words written since the
// last send; it reads 1 until they have gone.
void Gen3Design::accessControlWritten(RegisterStore& regs, uint32_t value, uint64_t nowUs)
{
    if ((value & kSendCompletion) && !sending_) {
        sendWords_.clear();
        for (uint32_t i = 0; i < completionWordsWritten_; ++i)
            sendWords_.push_back(regs.get(gen3::kCfgCompletionWord0 + i));
        completionWordsWritten_ = 0;
        sending_ = true;
        sendAtUs_ = nowUs + settings_.completionSendUs;
    }
    regs.set(gen3::kCfgAccessControl, (value & ~kSendCompletion) | (sending_ ? kSendCompletion : 0));
}

// A completion going out answers the request the mailbox holds.
void Gen3Design::completionSent(RegisterStore& regs, uint64_t atUs)
{
    sending_ = false;
    regs.set(gen3::kCfgAccessControl, regs.get(gen3::kCfgAccessControl) & ~kSendCompletion);
    regs.set(gen3::kCfgRequestStatus, regs.get(gen3::kCfgRequestStatus) & ~kRequestWaiting);
    if (holding_) {
        regs.set(gen3::kCfgCompletionTime, ticks(atUs - heldArrivalUs_));
        unansweredTags_.reset(heldTag_);
        holding_ = false;
    }
    if (sut_) sut_->receive(atUs, sendWords_);
}

// A newer request takes the place of one still waiting (its sender has given
// up on it); the older one's tag stays unanswered.
void Gen3Design::requestArrived(RegisterStore& regs, const std::vector<uint32_t>& words, uint64_t atUs)
{
    const uint8_t tag = words.size() > 1 ? tlp::requestTag(words[1]) : 0;
    if (unansweredTags_.test(tag))
        regs.set(gen3::kCfgErrorStatus, kTagReused | static_cast<uint32_t>(tag) << kErrorTagShift);
    unansweredTags_.set(tag);
    if (anyArrival_) regs.set(gen3::kCfgRequestInterval, ticks(atUs - lastArrivalUs_));
    anyArrival_ = true;
    lastArrivalUs_ = atUs;
    holding_ = true;
    heldTag_ = tag;
    heldArrivalUs_ = atUs;
    // A read's 3-word header carries no fourth word: that register reads 0.
    const bool fourth = !words.empty() && (words[0] & (tlp::kFmtData | tlp::kFmtFourWordHeader)) != 0;
    for (uint32_t i = 0; i < tlp::kRequestWords; ++i)
        regs.set(gen3::kCfgRequestWord0 + i, i < words.size() && (i < tlp::kHeaderWords || fourth) ? words[i] : 0);
    regs.set(gen3::kCfgRequestStatus, regs.get(gen3::kCfgRequestStatus) | kRequestWaiting);
}

}  // namespace cardsim
