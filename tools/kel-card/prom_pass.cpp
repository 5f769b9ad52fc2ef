#include "prom_pass.h"

#include "progress_bar.h"

namespace kelcard {

namespace {

std::string promName(uint8_t prom) { return "PROM " + std::to_string(prom); }

std::string erasingLeaves(uint8_t prom)
{
    return promName(prom) + " is left as the card has it (its erase may still be running); erase or write it "
                            "again before use";
}

// The bar, and the note that changes once the erase is over and bytes move.
struct Pass {
    ProgressBar& bar;
    InterruptNote& note;
    std::string writingLeaves;
    bool writing = false;

    static bool callback(void* context, uint64_t done, uint64_t total)
    {
        auto* pass = static_cast<Pass*>(context);
        if (!pass->writing) {
            pass->note.change(pass->writingLeaves);
            pass->writing = true;
        }
        return ProgressBar::callback(&pass->bar, done, total);
    }
};

}  // namespace

int32_t erasePromShown(Tool& tool, uint8_t prom)
{
    CardDevice& card = tool.card().device();
    tool.out.note("erasing " + promName(prom) + " (this can take two minutes)...");
    InterruptNote note(erasingLeaves(prom));
    ProgressBar bar(promName(prom), 0, tool.out.quiet, "erasing " + promName(prom));
    const int32_t result = card.eraseProm(prom);
    bar.finish();
    stopIfInterrupted();
    return result;
}

int32_t writePromShown(Tool& tool, const uint8_t* data, uint32_t length, uint8_t prom)
{
    CardDevice& card = tool.card().device();
    tool.out.note("erasing " + promName(prom) + " (this can take two minutes), then writing " +
                  std::to_string(length) + " bytes...");
    InterruptNote note(erasingLeaves(prom));
    ProgressBar bar(promName(prom), length, tool.out.quiet, "erasing " + promName(prom));
    Pass pass{bar, note, promName(prom) + " is only partly written"};
    card.setProgressCallback(&Pass::callback, &pass, kProgressEveryChunks);
    const int32_t result = card.progProm(data, length, prom);
    card.setProgressCallback(nullptr, nullptr, 0);
    bar.finish();
    stopIfInterrupted();
    return result;
}

}  // namespace kelcard
