// The design in "gen3_ex_kel.rbf" as the host sees it: the card register map
// with the PCI Express link (training against the system under test, the
// negotiated speed and width) and the configuration-request mailbox through
// which the host answers the system under test's configuration requests.
#ifndef CARDSIM_GEN3_DESIGN_H
#define CARDSIM_GEN3_DESIGN_H

#include "cardsim/fpga_design.h"
#include "cardsim/sim_card.h"
#include "cardsim/sim_settings.h"
#include "sut.h"

#include <bitset>
#include <memory>
#include <vector>

namespace cardsim {

namespace gen3 {
// Word addresses of the registers with behaviour.
constexpr uint32_t kLinkSpeed = 0x020002;       // 31..29 programmed; 23..21 current speed; 20..16 width
constexpr uint32_t kLinkControl = 0x020003;     // 11 force idle, 10 start training
constexpr uint32_t kLinkStatus = 0x02000E;      // 27..26 link state, 3 = up
constexpr uint32_t kCapableLinkWidth = 0x020001;  // 20..16
constexpr uint32_t kCfgAccessControl = 0x1F2029;    // 0 software mode, 1 send completion
constexpr uint32_t kCfgRequestStatus = 0x1F202A;    // 0 request waiting
constexpr uint32_t kCfgRequestWord0 = 0x1F202B;     // ..WORD3
constexpr uint32_t kCfgCompletionWord0 = 0x1F202F;  // one register per word
constexpr uint32_t kCfgCompletionWords = 17;        // up to the error status register
constexpr uint32_t kCfgErrorStatus = 0x1F2040;      // 0 tag reused before its completion went, 11..4 tag
constexpr uint32_t kCfgCompletionTime = 0x1F2041;   // 8 ns units
constexpr uint32_t kCfgRequestInterval = 0x1F2042;  // 8 ns units
}  // namespace gen3

class Gen3Design : public FpgaDesign {
public:
    // `settings` are the card's live settings, read when the link trains,
    // when a completion is sent and when the system under test starts.
    explicit Gen3Design(const SimSettings& settings) : settings_(settings) {}
    ~Gen3Design() override;

    void configured(RegisterStore& regs) override;
    uint32_t read(RegisterStore& regs, uint32_t address) override;
    void write(RegisterStore& regs, uint32_t address, uint32_t value) override;

    // The system under test, moved forward to the present first.
    SutStatus systemUnderTest(RegisterStore& regs);

private:
    bool linkUp() const;
    uint32_t linkState() const;

    // Runs the mailbox and the system under test up to `nowUs`, event by
    // event in time order.
    void advance(RegisterStore& regs, uint64_t nowUs);
    uint64_t mailboxOpenFromUs() const;
    void accessControlWritten(RegisterStore& regs, uint32_t value, uint64_t nowUs);
    void completionSent(RegisterStore& regs, uint64_t atUs);
    void requestArrived(RegisterStore& regs, const std::vector<uint32_t>& words, uint64_t atUs);
    void resetMailbox();

    const SimSettings& settings_;
    bool training_ = false;
    uint64_t trainingStartUs_ = 0;

    // mailbox
    bool softwareMode_ = false;
    uint64_t softwareModeSinceUs_ = 0;
    uint32_t completionWordsWritten_ = 0;  // highest completion word written since the last send, plus 1
    bool sending_ = false;
    uint64_t sendAtUs_ = 0;
    std::vector<uint32_t> sendWords_;
    bool holding_ = false;                 // a request waits for its completion
    uint8_t heldTag_ = 0;
    uint64_t heldArrivalUs_ = 0;
    bool anyArrival_ = false;
    uint64_t lastArrivalUs_ = 0;
    std::bitset<256> unansweredTags_;
    std::unique_ptr<SystemUnderTest> sut_;
};

}  // namespace cardsim

#endif
