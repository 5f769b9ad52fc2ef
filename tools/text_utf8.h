#ifndef QUOR_TOOLS_TEXT_UTF8_H
#define QUOR_TOOLS_TEXT_UTF8_H

#include <string>

// UTF-16 text (as the card's string descriptors hold it) to UTF-8 for printing.
std::string toUtf8(const char16_t* text);

#endif
