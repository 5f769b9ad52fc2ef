// Opening a file that a program names for reading without waiting on it: a
// named pipe or a device in its place would block an ordinary open for ever.
#ifndef QUORUSB_PLATFORM_FILE_OPEN_H
#define QUORUSB_PLATFORM_FILE_OPEN_H

#include <cstdio>

namespace quor::platform {

// Null when nothing of that name can be opened; `regular` tells whether it is
// a regular file. Something that is there but no regular file (a folder, a
// pipe) gives a stream all the same (on Windows an empty one, since a folder
// cannot be opened as a stream there), so that callers tell "missing" from
// "not a file" alike on every system.
std::FILE* openForReadingNoWait(const char* path, bool& regular);

}  // namespace quor::platform

#endif
