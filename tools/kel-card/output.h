// What a command shows: text for people, or with --json one JSON document
// per command for scripts. Data goes to stdout, notes and errors to stderr.
#ifndef KEL_CARD_OUTPUT_H
#define KEL_CARD_OUTPUT_H

#include <nlohmann/json.hpp>

#include <string>

namespace kelcard {

class Output {
public:
    bool json = false;
    bool quiet = false;
    int verbosity = 0;

    // The command's JSON document; printed once, at the end, with --json.
    nlohmann::json doc = nlohmann::json::object();

    // Text mode only: a line of the command's result (stdout).
    void data(const std::string& line) const;
    // Text mode, unless --quiet: a line that tells what was done or what
    // comes next (stdout, shown at once: a long operation may follow).
    void note(const std::string& line) const;
    // With -v: what the tool is doing (stderr), in either mode.
    void verbose(const std::string& line) const;

    // Shows the lines printed so far (a long run's output as it comes).
    void flush() const;

    void finish() const;
};

}  // namespace kelcard

#endif
