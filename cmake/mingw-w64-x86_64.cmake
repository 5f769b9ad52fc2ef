# Cross-building the Windows DLLs and programs with MinGW-w64 (64-bit).
# The POSIX-threads variant of the compiler: the win32 one lacks std::thread,
# std::mutex and std::condition_variable. scripts/windows.sh uses this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORUSB_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORUSB_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORUSB_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORUSB_MINGW_TRIPLET}-windres)

# Headers, libraries and CMake packages come only from the MinGW-w64 tree and
# the prefix of cross-built dependencies (QUORUSB_WINDOWS_DEPS), never from
# the host's /usr.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORUSB_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORUSB_MINGW_TRIPLET} ${QUORUSB_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(PKG_CONFIG_EXECUTABLE ${QUORUSB_MINGW_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the Windows target")

# Test programs run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
