# The DLL as shipped: stripped, with its debug information in the file its
# debug link names, beside it, matching it by CRC.
#
#   cmake -DOBJDUMP=<objdump> -DDLL=<libolv_pirk.dll> -P check_debug_file.cmake
#
# binutils' objdump follows the debug link only to a file whose CRC matches,
# and reads the DWARF units from there.
cmake_minimum_required(VERSION 3.16)

foreach(var OBJDUMP DLL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_debug_file: ${var} is not set")
  endif()
endforeach()

function(dump out)
  execute_process(COMMAND "${OBJDUMP}" ${ARGN} "${DLL}"
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} ${ARGN} ${DLL} failed (${status}): ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
  set(${out}_errors "${errors}" PARENT_SCOPE)
endfunction()

# Stripped: no DWARF section and no symbol table are left in the DLL.
dump(headers -h)
if(headers MATCHES "\\.debug_[a-z]+")
  message(FATAL_ERROR "${DLL} still holds debug sections (${CMAKE_MATCH_0})")
endif()
if(NOT headers MATCHES "\\.gnu_debuglink")
  message(FATAL_ERROR "${DLL} has no debug link")
endif()
dump(symbols -t)
if(symbols MATCHES "\\[ *[0-9]+\\]\\(sec")
  message(FATAL_ERROR "${DLL} still holds its symbol table")
endif()

# The link names the file beside the DLL.
get_filename_component(dll_name "${DLL}" NAME)
get_filename_component(dll_dir "${DLL}" DIRECTORY)
dump(link -Wk)
if(NOT link MATCHES "Separate debug info file: ([^\n]+)")
  message(FATAL_ERROR "the debug link of ${DLL} names no file:\n${link}")
endif()
string(STRIP "${CMAKE_MATCH_1}" debug_name)
if(NOT debug_name STREQUAL "${dll_name}.debug")
  message(FATAL_ERROR "the debug link names ${debug_name}, not ${dll_name}.debug")
endif()
if(NOT EXISTS "${dll_dir}/${debug_name}")
  message(FATAL_ERROR "${debug_name} is not beside ${DLL}")
endif()

# Followed, it gives the DWARF of the library's own sources.
dump(units --dwarf=follow-links -Wi)
if(units_errors MATCHES "CRC does not match")
  message(FATAL_ERROR "${debug_name} does not belong to ${DLL}: the CRC differs")
endif()
if(NOT units MATCHES "loaded from [^\n]*${debug_name}" OR NOT units MATCHES "DW_AT_name[^\n]*main\\.cpp")
  message(FATAL_ERROR "no debug information of main.cpp reached through the debug link of ${DLL}")
endif()
file(SIZE "${DLL}" dll_size)
file(SIZE "${dll_dir}/${debug_name}" debug_size)
message(STATUS "${dll_name}: ${dll_size} bytes; ${debug_name}: ${debug_size} bytes, linked by CRC")
