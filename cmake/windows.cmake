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
set(QUORUSB_POSIX_ON_WINDOWS ${PROJECT_SOURCE_DIR}/quorusb/platform/posix_on_windows.h)

# Import libraries for Microsoft's toolchain (QuorUsb.lib, KelBios.lib), made
# from the C names of a DLL's .def file: the C++ names are GCC's, of no use
# to that toolchain. They lie in lib/ beside the MinGW import libraries.
find_program(QUORUSB_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
function(quor_msvc_import_library target def)
  file(STRINGS ${def} lines)
  set(c_def "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ";.*$" "" line "${line}")
    if(line MATCHES "^[ \t]*_Z" OR line MATCHES "^[ \t]*$")
      continue()
    endif()
    string(APPEND c_def "${line}\n")
  endforeach()
  set(c_def_file ${CMAKE_BINARY_DIR}/msvc/${target}.def)
  file(WRITE ${c_def_file} "${c_def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  set(lib ${CMAKE_BINARY_DIR}/lib/${target}.lib)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${QUORUSB_LLVM_DLLTOOL} -m i386:x86-64 -d ${c_def_file} -l ${lib}
    DEPENDS ${c_def_file} ${def}
    COMMENT "Import library ${target}.lib for Microsoft's toolchain" VERBATIM)
  add_custom_target(${target}MsvcImportLibrary ALL DEPENDS ${lib})
  install(FILES ${lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()
