#include "config_space.h"
#include "link_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelendpoint::presentTrainedLink;

std::vector<uint8_t> nic()
{
    kelendpoint::LoadedSpace space;
    std::string error;
    EXPECT_TRUE(kelendpoint::loadSpaceFile(PCI_CONFIG_DIR "/02-nic-intel-82576.dump", space, error)) << error;
    return space.bytes;
}

TEST(LinkStatus, TrainedSpeedAndWidthReplaceTheDumpsOnly)
{
    std::vector<uint8_t> space = nic();
    // The dump: PCI Express capability at 0xa0, Link Status 0x1041 (x4 at
    // 2.5 GT/s, slot clock bit 12 set).
    ASSERT_EQ(kelendpoint::findPciExpressCapability(space), 0xa0u);
    ASSERT_EQ(space[0xb2], 0x41);
    ASSERT_EQ(space[0xb3], 0x10);
    const std::vector<uint8_t> before = space;

    ASSERT_TRUE(presentTrainedLink(space, 3, 1));
    EXPECT_EQ(space[0xb2], 0x13);  // x1, 8.0 GT/s
    EXPECT_EQ(space[0xb3], 0x10);  // bit 12 kept
    for (size_t i = 0; i < space.size(); ++i) {
        if (i != 0xb2 && i != 0xb3) {
            ASSERT_EQ(space[i], before[i]) << "byte " << i;
        }
    }

    ASSERT_TRUE(presentTrainedLink(space, 2, 16));
    EXPECT_EQ(space[0xb2], 0x02);
    EXPECT_EQ(space[0xb3], 0x11);  // width 16 reaches bit 8
}

TEST(LinkStatus, SpacesWithoutThatCapabilityStayAsTheyAre)
{
    struct Case {
        const char* name;
        void (*shape)(std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"no capability list", [](std::vector<uint8_t>& s) { s[0x06] &= ~0x10; }},
        {"list without PCI Express", [](std::vector<uint8_t>& s) { s[0x34] = 0x40; s[0x40] = 0x01; s[0x41] = 0x00; }},
        {"list in a loop", [](std::vector<uint8_t>& s) { s[0x34] = 0x40; s[0x40] = 0x01; s[0x41] = 0x40; }},
        {"pointer into the header", [](std::vector<uint8_t>& s) { s[0x34] = 0x10; }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> space = nic();
        c.shape(space);
        const std::vector<uint8_t> before = space;
        EXPECT_FALSE(presentTrainedLink(space, 3, 1)) << c.name;
        EXPECT_EQ(space, before) << c.name;
    }
}

}  // namespace
