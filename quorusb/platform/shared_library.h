// Loading a shared library of ours at run time (the simulated card's) from
// the folder of the card library itself, then from the loader's search path.
#ifndef QUORUSB_PLATFORM_SHARED_LIBRARY_H
#define QUORUSB_PLATFORM_SHARED_LIBRARY_H

#include <string>

namespace quor::platform {

// The file name of library `base` on this system: "libBASE.so" or "BASE.dll".
std::string sharedLibraryFileName(const char* base);

// Loads `fileName` from the folder of the module that holds `addressInModule`,
// then (on Linux) by the loader's search path. Null on failure, with the
// system's reason in `whyNot`. The library stays loaded for the process.
void* loadLibraryBeside(const void* addressInModule, const std::string& fileName, std::string& whyNot);

// The address of `symbol` in a library loadLibraryBeside() returned, or null.
void* librarySymbol(void* library, const char* symbol);

}  // namespace quor::platform

#endif
