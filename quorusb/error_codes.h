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

// errorCode2String's work: the text of `code` into `text`, at most len-1
// characters and a terminating zero, the rest of the len bytes zeroed;
// nothing when text is null or len is 0.
void fillErrorText(char* text, uint32_t len, int32_t code);

}  // namespace quor

#endif
