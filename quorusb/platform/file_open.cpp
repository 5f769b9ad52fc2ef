/*
 * Opens a path as a binary read stream and reports whether it is a regular file, checking the path
 * before opening on Windows and the opened descriptor elsewhere.
 */
#include "platform/file_open.h"

#include <sys/stat.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quor::platform {

#if defined(_WIN32)

std::FILE* openForReadingNoWait(const char* path, bool& regular)
{
    regular = false;
    struct _stat64 st {};
    if (::_stat64(path, &st) != 0) return nullptr;
    regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    return std::fopen(regular ? path : "NUL", "rb");
}

#else

std::FILE* openForReadingNoWait(const char* path, bool& regular)
{
    regular = false;
    // O_NONBLOCK lets the open of a pipe without a writer return at once.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::FILE* file = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds, so a failure has to close it here.
    if (!file) ::close(fd);
    return file;
}

#endif

}  // namespace quor::platform
