# Windows builds (MinGW-w64): the DLLs carry their own names (QuorUsb.dll,
# not libQuorUsb.dll) and need no MinGW runtime DLL beside them.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
# libgcc, libstdc++ and winpthread go into every DLL and program, so that
# they import only Windows' own DLLs and ours.
add_link_options(-static)
# DLLs and programs in bin/ (where Windows finds a program's DLLs), import
# libraries and archives in lib/.
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Tools and tests call a few POSIX functions by their POSIX names.
set(QUORUSB_POSIX_ON_WINDOWS ${PROJECT_SOURCE_DIR}/usblib/platform/posix_on_windows.h)
