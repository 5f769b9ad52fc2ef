// The card's string descriptors are UTF-16; names and printouts want UTF-8.
#ifndef QUORUSB_KIT_UTF16_H
#define QUORUSB_KIT_UTF16_H

#include "quorusb/export.h"

#include <string>

namespace quor::kit {

// Lone surrogates become U+FFFD.
std::string utf8FromUtf16(const std::u16string& text);

}  // namespace quor::kit

#endif
