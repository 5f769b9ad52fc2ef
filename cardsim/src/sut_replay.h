// "replay:FILE": the system under test sends the requests of a kel-endpoint
// record again, in order and with the recorded gaps, and compares each
// completion it gets with the recorded one.
#ifndef CARDSIM_SUT_REPLAY_H
#define CARDSIM_SUT_REPLAY_H

#include "sut.h"

#include <memory>
#include <string>

namespace cardsim {

std::unique_ptr<SystemUnderTest> makeReplayPlayer(const SimSettings& settings, std::string path);

}  // namespace cardsim

#endif
