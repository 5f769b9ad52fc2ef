// With the simulated card replaying a record (QUORUSB_SIM_SUT=replay:FILE),
// kel-endpoint's result follows the replay's: the run fails when a
// completion differs from the recorded one.
#ifndef KEL_ENDPOINT_REPLAY_OUTCOME_H
#define KEL_ENDPOINT_REPLAY_OUTCOME_H

#include <string>

namespace kelendpoint {

class ReplayOutcome {
public:
    // Before the card is first used: true when this run replays a record.
    // The simulated system under test then needs a report file; without
    // QUORUSB_SIM_SUT_REPORT one of this run's own is set (and removed at
    // the end).
    bool prepare();
    bool active() const { return active_; }

    // After the card was closed: prints the replay's summary line, and
    // false, with the differences on standard error, when the replay found
    // differences, stopped at a bad line of the record, or did not finish.
    bool check();

    ~ReplayOutcome();

private:
    bool active_ = false;
    std::string reportPath_;
    bool ownReport_ = false;
};

}  // namespace kelendpoint

#endif
