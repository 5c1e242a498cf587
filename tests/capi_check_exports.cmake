# Compares the dynamic symbol table of the shared library with the names it
# must export: every function the public header declares, and pirk_session.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libolv_pirk.so> -DHEADER=<olv_pirk.h> -P capi_check_exports.cmake

foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "capi_check_exports: ${var} is not set")
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/interface_names.cmake")
olv_pirk_interface_names("${HEADER}" expected)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE table ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "capi_check_exports: ${NM} failed on ${LIBRARY}: ${errors}")
endif()

# Each line is "<address> <kind> <name>", the name possibly followed by a
# version ("@@VERS").
set(exported "")
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()

olv_pirk_expect_exports("${LIBRARY}" "${expected}" "${exported}")
