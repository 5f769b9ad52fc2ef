// kel-card's card session on the simulated card: a failed transfer tells a
// card that is gone from one that failed.
#include "card_session.h"
#include "exit_codes.h"
#include "sim_card_test.h"

#include <string>
#include <vector>

namespace {

class CardSessionTest : public quortest::SimCardTest {
protected:
    // The error `check` throws for `code` after `what`.
    static kelcard::CardFailure failureOf(kelcard::CardSession& session, int32_t code)
    {
        try {
            session.check(code, "loading stream.rbf");
        } catch (const kelcard::CardFailure& e) {
            return e;
        }
        ADD_FAILURE() << "check(" << code << ") threw nothing";
        return kelcard::CardFailure(0, "");
    }

    kelcard::Output out;
    kelcard::CardSession session{kelcard::CardChoice{}, out};
};

TEST_F(CardSessionTest, ALoadWhoseCardIsUnpluggedSaysTheCardIsGone)
{
    session.device();
    card().injectFault({0x08, 10, cardsim::FaultKind::Unplug});
    const std::vector<uint8_t> stream(100000, 0x01);
    const int32_t result = session.device().progOneFpga(stream.data(), static_cast<uint32_t>(stream.size()));
    ASSERT_EQ(result, QUOR_ERR_TRANSFER);

    const kelcard::CardFailure failure = failureOf(session, result);
    EXPECT_EQ(failure.exitCode(), kelcard::kExitNoCard);
    EXPECT_EQ(failure.code(), QUOR_ERR_TRANSFER);
    EXPECT_EQ(std::string(failure.what()),
              "loading stream.rbf: Problem during data transfer to/from card (card error 6): the card is gone "
              "(unplugged or reset); plug it in again (check the cable), then run the command again");
}

TEST_F(CardSessionTest, AFailedTransferOnACardStillThereIsACardFailure)
{
    session.device();
    card().injectFault({0x80, 1, cardsim::FaultKind::Fail});
    uint8_t pin = 0;
    const int32_t result = session.device().readFpgaDonePin(&pin, 1);
    ASSERT_EQ(result, QUOR_ERR_TRANSFER);

    const kelcard::CardFailure failure = failureOf(session, result);
    EXPECT_EQ(failure.exitCode(), kelcard::kExitCardFailure);
    EXPECT_EQ(std::string(failure.what()),
              "loading stream.rbf: Problem during data transfer to/from card (card error 6)");
    EXPECT_TRUE(session.stillAttached());
}

}  // namespace
