// Numbers and files as the user writes them on the command line. Every
// failure is a usage error that names the argument and says what it wants.
#ifndef KEL_CARD_ARGUMENTS_H
#define KEL_CARD_ARGUMENTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kelcard {

// A number in C notation (0x.. hex, else decimal) from 0 to `max`.
uint64_t parseNumber(const std::string& text, const std::string& what, uint64_t max);
// A hexadecimal number, with or without 0x, from 0 to `max`.
uint64_t parseHex(const std::string& text, const std::string& what, uint64_t max);

// The whole content of a file; `what` names it in messages. A file larger
// than `maxBytes` is refused before it is read.
std::vector<uint8_t> readWholeFile(const std::string& path, const std::string& what, uint64_t maxBytes);
void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Refuses (usage error naming `what`) a file path that cannot be created or
// written. The file is left as it was: a new one is removed again.
void checkWritable(const std::string& path, const std::string& what);

std::string hexWord(uint32_t value, int digits = 8);  // "0x0000abcd"
std::string hexBytes(const uint8_t* data, size_t size, const char* separator = " ");

}  // namespace kelcard

#endif
