// A word where a subcommand belongs that names none: what to tell the user.
#ifndef KEL_CARD_UNKNOWN_COMMAND_H
#define KEL_CARD_UNKNOWN_COMMAND_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kelcard {

// After a failed parse: "'WORD' is not a kel-card command; did you mean
// 'NEAREST'? ..." when the command line holds a word where the innermost
// chosen command wants a subcommand; empty otherwise.
std::string unknownCommandMessage(const CLI::App& app);

// Of `candidates`, the one with the fewest single-letter edits from `word`
// (the first of equals); empty when there are none.
std::string nearestWord(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace kelcard

#endif
