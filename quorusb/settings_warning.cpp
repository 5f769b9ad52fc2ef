#include "settings_warning.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace quor {

namespace {

std::atomic<bool> warned[static_cast<unsigned>(Setting::Count)];

}  // namespace

void warnAboutSetting(Setting which, const char* format, ...)
{
    const auto index = static_cast<unsigned>(which);
    if (index >= static_cast<unsigned>(Setting::Count) || warned[index].exchange(true)) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // One write, so that the line is not torn by other threads' output.
    const std::string line = std::string("QuorUsb: ") + text + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace quor
