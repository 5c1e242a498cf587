# winerror.h defines ERROR_INVALID_HANDLE and ERROR_TIMEOUT as macros, the
# names of two pirk::Error enumerators. A translation unit that sees both
# fails to build when the Windows headers come first, and silently turns
# pirk::ERROR_TIMEOUT into a wrong token when they come later. Each of the
# library's translation units is preprocessed with the flags it is built with,
# and none may end up with pirk_error.h's guard and those macros together.
#
#   cmake -DUNITS=<library_units.cmake> -P check_error_names.cmake
cmake_minimum_required(VERSION 3.16)

if(NOT DEFINED UNITS)
  message(FATAL_ERROR "check_error_names: UNITS is not set")
endif()
include("${UNITS}")

set(units_with_windows "")
set(units_with_error "")
set(clashes "")

function(check_units source_dir sources includes defines)
  set(flags ${STANDARD})
  foreach(dir IN LISTS includes)
    list(APPEND flags "-I${dir}")
  endforeach()
  foreach(define IN LISTS defines)
    list(APPEND flags "-D${define}")
  endforeach()
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    execute_process(COMMAND "${COMPILER}" ${flags} -E -dM "${source}"
      OUTPUT_VARIABLE macros ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "preprocessing ${source} failed:\n${errors}")
    endif()
    get_filename_component(name "${source}" NAME)
    set(windows FALSE)
    set(error FALSE)
    if(macros MATCHES "#define ERROR_INVALID_HANDLE " OR macros MATCHES "#define ERROR_TIMEOUT ")
      set(windows TRUE)
      list(APPEND units_with_windows "${name}")
    endif()
    if(macros MATCHES "#define OLV_PIRK_PIRK_ERROR_H")
      set(error TRUE)
      list(APPEND units_with_error "${name}")
    endif()
    if(windows AND error)
      list(APPEND clashes "${name}")
    endif()
  endforeach()
  set(units_with_windows "${units_with_windows}" PARENT_SCOPE)
  set(units_with_error "${units_with_error}" PARENT_SCOPE)
  set(clashes "${clashes}" PARENT_SCOPE)
endfunction()

check_units("${CORE_SOURCE_DIR}" "${CORE_SOURCES}" "${CORE_INCLUDES}" "${CORE_DEFINES}")
check_units("${DLL_SOURCE_DIR}" "${DLL_SOURCES}" "${DLL_INCLUDES}" "${DLL_DEFINES}")

if(clashes)
  message(FATAL_ERROR "these sources see both pirk::Error and the Windows headers: ${clashes}\n"
    "keep the Windows headers behind the platform layer (platform_socket.h)")
endif()
# The check means something only if both kinds of unit were found: the socket
# reaches Windows Sockets, and the session uses pirk::Error.
if(NOT units_with_windows)
  message(FATAL_ERROR "no library source includes the Windows headers; the check found nothing to compare")
endif()
if(NOT units_with_error)
  message(FATAL_ERROR "no library source includes pirk_error.h; the check found nothing to compare")
endif()
message(STATUS "Windows headers in: ${units_with_windows}; pirk::Error in: ${units_with_error}")
