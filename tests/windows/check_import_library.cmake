# Reads the MSVC import library olv_pirk.lib with llvm-nm: it must name
# libolv_pirk.dll and import exactly the interface, each function with its
# __imp_ pointer and its call thunk, the session pointer as data (__imp_
# only), and nothing else beside the import descriptors.
#
#   cmake -DNM=<llvm-nm> -DLIB=<olv_pirk.lib> -DHEADER=<olv_pirk.h>
#         -P check_import_library.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var NM LIB HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_import_library: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${NM}" "${LIB}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE nm_error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${LIB} failed (${status}): ${nm_error}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

include("${CMAKE_CURRENT_LIST_DIR}/../interface_names.cmake")
olv_pirk_interface_names("${HEADER}" expected)

set(members "")
set(pointers "")
set(thunks "")
set(other "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ \t:]+):$")
    list(APPEND members "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z?] +(.+)$")
    set(symbol "${CMAKE_MATCH_1}")
    if(symbol MATCHES "^__imp_(.+)$")
      list(APPEND pointers "${CMAKE_MATCH_1}")
    elseif(symbol MATCHES "^olv_pirk_")
      list(APPEND thunks "${symbol}")
    elseif(NOT symbol MATCHES "^(__IMPORT_DESCRIPTOR_libolv_pirk|__NULL_IMPORT_DESCRIPTOR|.?libolv_pirk_NULL_THUNK_DATA|\\.idata\\$[0-9])$")
      list(APPEND other "${symbol}")
    endif()
  endif()
endforeach()

list(REMOVE_DUPLICATES members)
if(NOT members STREQUAL "libolv_pirk.dll")
  message(FATAL_ERROR "${LIB} imports from '${members}', not from libolv_pirk.dll alone")
endif()
if(other)
  message(FATAL_ERROR "${LIB} holds symbols that are no import: ${other}")
endif()
# Every __imp_ pointer is an export of the DLL...
olv_pirk_expect_exports("${LIB}" "${expected}" "${pointers}")
# ...and every function can also be called without dllimport, through its
# thunk; the session pointer is data and has none.
set(functions ${expected})
list(REMOVE_ITEM functions pirk_session)
olv_pirk_expect_exports("${LIB} (call thunks)" "${functions}" "${thunks}")
