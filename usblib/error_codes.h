// The card error codes and their texts: the one table of them.
#ifndef QUORUSB_ERROR_CODES_H
#define QUORUSB_ERROR_CODES_H

#include <cstdint>

namespace quor {

struct ErrorText {
    int32_t code;
    const char* text;
};

// Every code with a text of its own, in code order.
extern const ErrorText kErrorTexts[];
extern const unsigned kErrorTextCount;

// The text of `code`; "Unknown error code" for codes the table does not list.
const char* errorText(int32_t code);

}  // namespace quor

#endif
