// The BIOS log is buffered for speed but written out whenever the card is
// idle, before an error status is returned, and at the next request or
// completion once a second has passed: a program killed afterwards keeps the
// lines that explain what happened.
#include "bios_log.h"
#include "bios_test.h"
#include "module_state.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using quortest::BiosTest;

// A log stream that records what reaches the file and when (virtual time),
// with a buffer large enough that nothing goes out on its own.
class LogFlush : public BiosTest {
protected:
    struct Write {
        uint64_t atUs;
        std::string text;
    };

    void SetUp() override
    {
        BiosTest::SetUp();
        card().settings().linkTrainingMs = 0;
        card().settings().sut = "none";
        ASSERT_EQ(init(), PCIEKEL_STATUS_SUCCESS);
        cookie_io_functions_t io{};
        io.write = [](void* self, const char* data, size_t size) -> ssize_t {
            auto* test = static_cast<LogFlush*>(self);
            test->writes.push_back({test->clock_.nowUs(), std::string(data, size)});
            return static_cast<ssize_t>(size);
        };
        stream_ = fopencookie(this, "w", io);
        ASSERT_NE(stream_, nullptr);
        buffer_.resize(1u << 20);
        std::setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
        previous_ = kelbios::setLogStream(stream_);
    }
    void TearDown() override
    {
        kelbios::setLogStream(previous_);
        std::fclose(stream_);
        BiosTest::TearDown();
    }
    std::string written() const
    {
        std::string all;
        for (const Write& w : writes) all += w.text;
        return all;
    }
    // Virtual time at which `line` reached the file; 0 when it never did.
    uint64_t writtenAt(const std::string& line) const
    {
        std::string all;
        for (const Write& w : writes) {
            all += w.text;
            if (all.find(line) != std::string::npos) return w.atUs;
        }
        return 0;
    }

    std::vector<Write> writes;

private:
    std::FILE* stream_ = nullptr;
    std::FILE* previous_ = nullptr;
    std::vector<char> buffer_;
};

TEST_F(LogFlush, ErrorStatusesComeWithTheirLinesWrittenOut)
{
    std::vector<uint32_t> words(4, 0);
    uint32_t length = 0, speed = 0, known = 3;
    EXPECT_EQ(PCIEKELReadConfigRequest(0, 0, &length, words.data(), &known, &speed), PCIEKEL_STATUS_TIMEOUT);
    EXPECT_NE(written().find("ERROR: No request received within 0ms (timeout)\n"), std::string::npos) << written();

    card().settings().completionNeverSent = true;
    const std::vector<uint32_t> completion{0x4a000001, 0x01000004, 0x00000500, 0x44332211};
    EXPECT_EQ(PCIEKELWriteConfigCompletion(completion.data(), 16, 5), PCIEKEL_STATUS_TIMEOUT);
    const std::string text = written();
    EXPECT_EQ(text.substr(text.size() - 48), "ERROR: Completion not sent within 5ms (timeout)\n");
}

TEST_F(LogFlush, WaitingForARequestWritesTheLogOutWhileTheCardIsIdle)
{
    std::vector<uint32_t> words(4, 0);
    uint32_t length = 0, speed = 0, known = 3;
    const uint64_t startUs = clock_.nowUs();
    EXPECT_EQ(PCIEKELReadConfigRequest(0, 600, &length, words.data(), &known, &speed), PCIEKEL_STATUS_TIMEOUT);
    // The call line is out at the first idle poll, the progress line at the
    // poll after it: long before the time-out ends the wait.
    const uint64_t callOut = writtenAt("PCIEKELReadConfigRequest (timeout=600ms)\n");
    const uint64_t progressOut = writtenAt("iteration number = 1000 ");
    ASSERT_NE(callOut, 0u);
    ASSERT_NE(progressOut, 0u);
    EXPECT_LT(callOut - startUs, 2000u);
    EXPECT_LT(progressOut - startUs, 260000u);
    EXPECT_GT(writtenAt("ERROR: No request received within 600ms"), startUs + 590000u);
}

// A system under test that keeps the card busy leaves it never idle: the
// lines still go out at the first completion a second after the last write.
TEST_F(LogFlush, ABusyCardHasItsLogWrittenOutEverySecond)
{
    const std::vector<uint32_t> completion{0x0a000000, 0x01000000, 0x00000100};
    // From a whole millisecond, so that the steps fall on exact ticks.
    const uint64_t startUs = (clock_.nowUs() / 1000 + 1) * 1000;
    clock_.setNowUs(startUs);
    kelbios::flushLog();
    const size_t before = writes.size();
    struct Step {
        uint64_t atMs;    // since the last write-out
        bool writtenOut;  // everything so far reached the file
    };
    const Step steps[] = {{0, false}, {500, false}, {999, false}, {1000, true}, {1500, false}, {2000, true}};
    uint32_t sent = 0;
    for (const Step& step : steps) {
        // Charged bus time aside, the clock stands where the step says.
        const uint64_t target = startUs + step.atMs * 1000;
        if (clock_.nowUs() < target) clock_.setNowUs(target);
        ASSERT_EQ(PCIEKELWriteConfigCompletion(completion.data(), 12, 1000), PCIEKEL_STATUS_SUCCESS);
        ++sent;
        const std::string line = "  Completion has been sent ";
        const bool out = writtenAt(line + std::to_string(kelbios::state().completionCounter) + "\n") != 0;
        EXPECT_EQ(out, step.writtenOut) << "completion " << sent << " at " << step.atMs << " ms";
        if (step.writtenOut) {
            EXPECT_GT(writes.size(), before);
        }
    }
}

}  // namespace
