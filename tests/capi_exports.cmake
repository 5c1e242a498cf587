# The C interface suite and the C++ layer's are compiled with -pedantic: the
# public headers must stay clean C for a C game and clean C++ for a C++ one.
if(NOT MSVC)
  set_source_files_properties(capi_test.cpp capi_c_test.c cpp_api_test.cpp PROPERTIES COMPILE_OPTIONS -pedantic)
endif()

# The shared library must export the C interface and the global session and
# nothing else: no symbol of the library's C++ classes or of the standard
# library. The Windows DLL's export table is checked with the Windows tests.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_NM)
    message(WARNING "nm not found: the shared library's exports are not checked")
  else()
    add_test(NAME olv_pirk_capi_exports
      COMMAND ${CMAKE_COMMAND}
        -DNM=${CMAKE_NM}
        -DLIBRARY=$<TARGET_FILE:olv_pirk>
        -DHEADER=${PROJECT_SOURCE_DIR}/include/olv_pirk.h
        -P ${CMAKE_CURRENT_SOURCE_DIR}/capi_check_exports.cmake)
    set_tests_properties(olv_pirk_capi_exports PROPERTIES TIMEOUT 60)
  endif()
endif()
