// How kel-card ends, for the shell and for scripts: one exit code per kind of
// outcome, and the errors that carry them up to main().
#ifndef KEL_CARD_EXIT_CODES_H
#define KEL_CARD_EXIT_CODES_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelcard {

enum ExitCode : int {
    kExitDone = 0,
    kExitCardFailure = 1,   // the card (or the library) reported a failure
    kExitUsage = 2,         // bad arguments or a file that is not what it claims
    kExitNoCard = 3,        // no card (or not the card asked for)
    kExitNoAccess = 4,      // no permission to open the card, or it is busy
    kExitInterrupted = 130, // Ctrl-C
};

// Every error of the tool: a message for stderr and the exit code.
class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string& message) : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

inline ToolError usageError(const std::string& message) { return ToolError(kExitUsage, message); }

// A card operation that returned a card error code other than 0. The text of
// the code is added where the device is at hand (see CardSession::check).
class CardFailure : public ToolError {
public:
    CardFailure(int32_t code, const std::string& message, int exitCode = kExitCardFailure)
        : ToolError(exitCode, message), code_(code)
    {
    }
    int32_t code() const { return code_; }

private:
    int32_t code_;
};

}  // namespace kelcard

#endif
