// Several simulated cards (QUORUSB_SIM_CARDS) through the card library, as a
// lab host with more than one card: each its own serial number, USB address
// and state, picked by number, and held by one device object at a time.
#include "QuorUsb.h"
#include "cardsim/sim_card.h"
#include "kit/backend.h"
#include "platform/clock.h"
#include "quorusb/card_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cardsim/sim_backend.h"

namespace {

using cardsim::SimCard;

std::string utf8(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

class SeveralCards : public ::testing::Test {
protected:
    void SetUp() override
    {
        quor::platform::setClock(&clock_);
        quor::kit::setActiveBackend(quorusb_cardsim_backend(&quor::platform::clock));
        ::setenv("QUORUSB_SIM_CARDS", "3", 1);
        for (unsigned i = 0; i < 3; ++i) SimCard::card(i).powerCycle();
        ::unsetenv("QUORUSB_SIM_CARDS");
    }
    void TearDown() override
    {
        SimCard::instance().powerCycle();  // back to one card for the tests after
        quor::kit::setActiveBackend(nullptr);
        quor::platform::setClock(nullptr);
    }

    quor::platform::VirtualClock clock_;
};

TEST_F(SeveralCards, EachCardHasItsOwnSerialAddressAndPath)
{
    const auto cards = quor::kit::listCards();
    ASSERT_EQ(cards.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cards[i].index, i);
        EXPECT_EQ(cards[i].bus, 1u);
        EXPECT_EQ(cards[i].address, 2u + i);
        EXPECT_EQ(cards[i].serialNumber, "KELSIM000000000" + std::to_string(i + 1));
        EXPECT_EQ(cards[i].devicePath, "sim:" + std::to_string(i));
    }

    CQuorUSBDevice second;
    ASSERT_TRUE(second.open(1));
    EXPECT_EQ(utf8(second.serialNumber()), "KELSIM0000000002");
    EXPECT_EQ(second.usbAddress(), 3u);
    // The serial number the firmware keeps in its EEPROM is the card's own.
    const std::vector<uint8_t> eeprom = SimCard::card(1).eeprom(0xFC08, 16);
    EXPECT_EQ(std::string(eeprom.begin(), eeprom.end()), "KELSIM0000000002");
}

TEST_F(SeveralCards, ARegisterWrittenOnOneCardIsUnchangedOnTheOther)
{
    CQuorUSBDevice first, second;
    ASSERT_TRUE(first.open(0));
    ASSERT_TRUE(second.open(1));
    const uint32_t value = 0xCAFEF00D;
    ASSERT_EQ(first.writeFpga(&value, 1, 0x10, 0), 0);
    uint32_t onFirst = 0, onSecond = 1;
    ASSERT_EQ(first.readFpga(&onFirst, 1, 0x10, 0), 0);
    ASSERT_EQ(second.readFpga(&onSecond, 1, 0x10, 0), 0);
    EXPECT_EQ(onFirst, value);
    EXPECT_EQ(onSecond, 0u);
    EXPECT_EQ(SimCard::card(0).fpgaRegister(0x10), value);
    EXPECT_EQ(SimCard::card(1).fpgaRegister(0x10), 0u);
}

TEST_F(SeveralCards, ACardHeldByOneDeviceIsBusyForAnother)
{
    CQuorUSBDevice first, second, third;
    ASSERT_TRUE(first.open(0));
    ASSERT_TRUE(second.open(1));
    EXPECT_FALSE(third.open(1));
    EXPECT_EQ(third.lastOpenError(), QuorOpenError::Busy);
    EXPECT_FALSE(third.isOpen());
    // A copy shares the holder's connection; it is no second claim.
    CQuorUSBDevice copy(second);
    EXPECT_TRUE(copy.isOpen());
    // Let go, and the card is free again.
    second.close();
    copy.close();
    EXPECT_TRUE(third.open(1));
    // Unplugged and back, the card is free whoever held it.
    SimCard::card(0).unplug();
    SimCard::card(0).setPresent(true);
    CQuorUSBDevice fourth;
    EXPECT_TRUE(fourth.open(0));
}

TEST_F(SeveralCards, ACardNotPresentLeavesTheOthersNumberedInOrder)
{
    SimCard::card(1).setPresent(false);
    const auto cards = quor::kit::listCards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].serialNumber, "KELSIM0000000003");
    CQuorUSBDevice device;
    ASSERT_TRUE(device.open(1));
    EXPECT_EQ(utf8(device.serialNumber()), "KELSIM0000000003");
    EXPECT_FALSE(device.open(2));
    EXPECT_EQ(device.lastOpenError(), QuorOpenError::NoCard);
}

TEST(SimCardCount, OnlyOneToSixteenCardsAreTaken)
{
    struct Case {
        const char* value;
        unsigned cards;
    };
    for (const Case& c : {Case{"1", 1}, Case{"16", 16}, Case{"0", 1}, Case{"17", 1}, Case{"two", 1}, Case{"-2", 1},
                          Case{"3x", 1}}) {
        SCOPED_TRACE(c.value);
        ::setenv("QUORUSB_SIM_CARDS", c.value, 1);
        EXPECT_EQ(cardsim::SimSettings::fromEnvironment().cards, c.cards);
    }
    ::unsetenv("QUORUSB_SIM_CARDS");
}

TEST(SimCardCount, CardsBeyondTheLastAreRefused)
{
    EXPECT_THROW(SimCard::card(cardsim::kMaxSimCards), std::out_of_range);
    EXPECT_EQ(&SimCard::card(0), &SimCard::instance());
}

}  // namespace
