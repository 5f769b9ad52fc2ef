#include "unknown_command.h"

#include <algorithm>

namespace kelcard {

namespace {

size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string nearestWord(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const auto& candidate : candidates) {
        const size_t distance = editDistance(word, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

std::string unknownCommandMessage(const CLI::App& app)
{
    // The innermost command the parse got to.
    const CLI::App* inner = &app;
    for (;;) {
        const auto chosen = inner->get_subcommands();
        if (chosen.empty()) break;
        inner = chosen.front();
    }
    std::vector<std::string> names;
    for (const CLI::App* sub : inner->get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
    if (names.empty()) return {};

    // Words the commands did not take fall through to the application.
    std::string word;
    for (const std::string& left : app.remaining(true))
        if (!left.empty() && left[0] != '-') {
            word = left;
            break;
        }
    if (word.empty()) return {};

    const std::string path = inner == &app ? "kel-card" : "kel-card " + inner->get_name();
    return "'" + word + "' is not a " + path + " command; did you mean '" + nearestWord(word, names) + "'? (" +
           path + " --help lists them)";
}

}  // namespace kelcard
