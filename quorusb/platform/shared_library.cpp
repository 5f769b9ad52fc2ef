/*
 * Finds the folder of the module that contains a given address, loads a named library from there
 * and looks up symbols in it. The handle from loadLibraryBeside is what librarySymbol expects.
 * Windows tries that folder alone, while the other branch falls back to the loader's search.
 * Failure reasons are returned as text through the caller's string.
 */
#include "platform/shared_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quor::platform {

#if defined(_WIN32)

namespace {

// The system's message for an error code, e.g. "The specified module could
// not be found." for 126, with the number for reference.
std::string systemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        // The first call measures and the second fills. The length n leaves out the terminating
        // null, so none ends up in the string.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
        if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), &out[0], bytes, nullptr, nullptr);
        // System messages end in a full stop and a line break, which would split the text from the
        // number added below.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
            out.pop_back();
    }
    // FormatMessageW allocated this buffer, so it must be released with LocalFree.
    if (text) LocalFree(text);
    if (out.empty()) return "error " + std::to_string(code);
    return out + " (error " + std::to_string(code) + ")";
}

}  // namespace

std::string sharedLibraryFileName(const char* base)
{
    return std::string(base) + ".dll";
}

void* loadLibraryBeside(const void* addressInModule, const std::string& fileName, std::string& whyNot)
{
    HMODULE self = nullptr;
    // The handle is only used to ask for the path, so the module's reference count is left alone
    // and there is nothing to release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(addressInModule), &self)) {
        whyNot = systemMessage(GetLastError());
        return nullptr;
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) {
            whyNot = systemMessage(GetLastError());
            return nullptr;
        }
        // A result equal to the buffer size means the path was cut off, so the buffer is doubled
        // and the call repeated. A smaller one is the length without the terminator.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    path = (slash == std::wstring::npos) ? std::wstring() : path.substr(0, slash + 1);
    path.append(fileName.begin(), fileName.end());  // our own names are ASCII
    // Only that folder: never the search path, where another copy may lie.
    HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) whyNot = systemMessage(GetLastError());
    return reinterpret_cast<void*>(lib);
}

void* librarySymbol(void* library, const char* symbol)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

#else

std::string sharedLibraryFileName(const char* base)
{
    return "lib" + std::string(base) + ".so";
}

void* loadLibraryBeside(const void* addressInModule, const std::string& fileName, std::string& whyNot)
{
    std::string besideUs;
    Dl_info self{};
    if (dladdr(addressInModule, &self) && self.dli_fname) {
        besideUs = self.dli_fname;
        const size_t slash = besideUs.rfind('/');
        // A module path without a slash names no folder; the empty result skips the first attempt
        // and goes straight to the loader's search.
        besideUs = (slash == std::string::npos) ? std::string() : besideUs.substr(0, slash + 1) + fileName;
    }
    // RTLD_NOW resolves the library's functions at load, so a missing one fails here and not at
    // its first call.
    void* lib = besideUs.empty() ? nullptr : dlopen(besideUs.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib && !besideUs.empty()) {
        // Read before the next dlopen, which would replace the message.
        const char* error = dlerror();
        whyNot = error ? error : besideUs;
    }
    if (!lib) lib = dlopen(fileName.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        const char* error = dlerror();
        // The reason from the first attempt is kept, since it concerns the expected place. It also
        // stays in whyNot when the search succeeds, so success is judged by the returned pointer.
        if (whyNot.empty() && error) whyNot = error;
    }
    return lib;
}

void* librarySymbol(void* library, const char* symbol)
{
    return dlsym(library, symbol);
}

#endif

}  // namespace quor::platform
