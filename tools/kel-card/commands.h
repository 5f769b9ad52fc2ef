// Command groups register themselves here: each file adds its subcommands to
// the application and says what runs when one of them is chosen. Adding a
// command is adding one file (and its line in CMakeLists.txt).
#ifndef KEL_CARD_COMMANDS_H
#define KEL_CARD_COMMANDS_H

#include "tool.h"

#include <CLI/CLI.hpp>

#include <functional>

namespace kelcard {

using CommandRun = std::function<void(Tool&)>;

// Makes `command` run `run` when the user chooses it.
void onChosen(CLI::App& command, CommandRun run);

using CommandGroupSetup = void (*)(CLI::App& app, Tool& tool);

// `order` sorts the groups in --help.
struct CommandGroup {
    CommandGroup(int order, CommandGroupSetup setup);
};

// Every registered group, in order, added to `app`.
void addAllCommands(CLI::App& app, Tool& tool);
// The run of the chosen command; empty when none was chosen.
CommandRun& chosenCommand();

}  // namespace kelcard

#endif
