/*
 * Collects the groups that CommandGroup objects register while being constructed, then adds them
 * to the application in order. Parsing only stores the chosen command's run; the caller invokes it
 * later through chosenCommand.
 */
#include "commands.h"

#include "exit_codes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelcard {

namespace {

std::vector<std::pair<int, CommandGroupSetup>>& groups()
{
    // Being local to the function, the list exists before its first use, whatever order the files'
    // globals are constructed in.
    static std::vector<std::pair<int, CommandGroupSetup>> all;
    return all;
}

}  // namespace

CommandGroup::CommandGroup(int order, CommandGroupSetup setup)
{
    groups().emplace_back(order, setup);
}

CommandRun& chosenCommand()
{
    static CommandRun chosen;
    return chosen;
}

void onChosen(CLI::App& command, CommandRun run)
{
    command.callback([run = std::move(run)] { chosenCommand() = run; });
}

void addAllCommands(CLI::App& app, Tool& tool)
{
    auto sorted = groups();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& group : sorted) group.second(app, tool);
}

}  // namespace kelcard
