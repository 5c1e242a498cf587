# Compares the dynamic symbol table of the shared library with the names it
# must export: every function the public header declares, and pirk_session.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libolv_pirk.so> -DHEADER=<olv_pirk.h> -P capi_check_exports.cmake

foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "capi_check_exports: ${var} is not set")
  endif()
endforeach()

# The header declares each function as "OLV_PIRK_API <result> <name>(".
file(READ "${HEADER}" header)
string(REGEX MATCHALL "OLV_PIRK_API[^;(]*[ *]olv_pirk_[a-z0-9_]+\\(" declarations "${header}")
set(expected pirk_session)
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "olv_pirk_[a-z0-9_]+\\($" name "${declaration}")
  string(REGEX REPLACE "\\($" "" name "${name}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH expected expected_count)
if(expected_count LESS 2)
  message(FATAL_ERROR "capi_check_exports: no function declarations found in ${HEADER}")
endif()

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

set(missing ${expected})
if(exported)
  list(REMOVE_ITEM missing ${exported})
endif()
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
list(REMOVE_DUPLICATES expected)
list(LENGTH expected unique_count)
if(NOT unique_count EQUAL expected_count)
  message(FATAL_ERROR "capi_check_exports: the header declares a function twice")
endif()

if(missing OR extra)
  string(REPLACE ";" " " missing "${missing}")
  string(REPLACE ";" " " extra "${extra}")
  message(FATAL_ERROR "capi_check_exports: ${LIBRARY}\n  not exported: ${missing}\n  exported but not in the interface: ${extra}")
endif()
message(STATUS "capi_check_exports: exactly the ${expected_count} names of the interface are exported")
