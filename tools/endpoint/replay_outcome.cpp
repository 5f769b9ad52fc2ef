#include "replay_outcome.h"

#include "complain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace kelendpoint {

namespace {

constexpr const char* kSutVariable = "QUORUSB_SIM_SUT";
constexpr const char* kReportVariable = "QUORUSB_SIM_SUT_REPORT";
constexpr const char* kReplayPrefix = "replay:";
// The report's first line: "replayed N, differing M".
constexpr const char* kSummaryFormat = "replayed %u, differing %u";
constexpr const char* kStoppedPrefix = "replay stopped:";

bool isSimulated()
{
    const char* backend = std::getenv("QUORUSB_BACKEND");
    return backend != nullptr && std::strcmp(backend, "sim") == 0;
}

}  // namespace

bool ReplayOutcome::prepare()
{
    const char* sut = std::getenv(kSutVariable);
    active_ = isSimulated() && sut != nullptr && std::strncmp(sut, kReplayPrefix, std::strlen(kReplayPrefix)) == 0;
    if (!active_) return false;
    const char* report = std::getenv(kReportVariable);
    if (report != nullptr && *report != '\0') {
        reportPath_ = report;
        return true;
    }
    std::error_code ignored;
    reportPath_ = (std::filesystem::temp_directory_path(ignored) /
                   ("kel-endpoint-replay-" + std::to_string(static_cast<long>(getpid())) + ".txt"))
                      .string();
    ownReport_ = true;
    std::remove(reportPath_.c_str());
    setenv(kReportVariable, reportPath_.c_str(), 1);
    return true;
}

bool ReplayOutcome::check()
{
    std::ifstream in(reportPath_, std::ios::binary);
    std::string summary;
    unsigned replayed = 0, differing = 0;
    if (!in || !std::getline(in, summary) || std::sscanf(summary.c_str(), kSummaryFormat, &replayed, &differing) != 2) {
        complain("kel-endpoint: the replay of %s did not finish (no 'replayed N, differing M' in %s): the run\n"
                 "  ended before the system under test had sent every recorded request; raise --idle.\n",
                 std::getenv(kSutVariable) + std::strlen(kReplayPrefix), reportPath_.c_str());
        return false;
    }
    std::printf("%s\n", summary.c_str());
    std::string rest, line;
    bool stopped = false;
    while (std::getline(in, line)) {
        if (line.rfind(kStoppedPrefix, 0) == 0) stopped = true;
        rest += line + '\n';
    }
    if (differing == 0 && !stopped) return true;
    std::fflush(stdout);
    complain("kel-endpoint: %s: %s\n%s",
             differing ? "the replay differs from the record" : "the replay stopped at a bad line of the record",
             summary.c_str(), rest.c_str());
    return false;
}

ReplayOutcome::~ReplayOutcome()
{
    if (ownReport_) std::remove(reportPath_.c_str());
}

}  // namespace kelendpoint
