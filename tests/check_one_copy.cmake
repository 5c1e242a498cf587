# A program that tests the shared library must not carry a copy of the
# library's own code: it would then test that copy, with its own globals, and
# not the library the game loads. Fails when the program defines or needs any
# symbol of the library's namespace.
# Usage: cmake -DNM=<nm> -DPROGRAM=<file> -P check_one_copy.cmake
execute_process(COMMAND "${NM}" -C "${PROGRAM}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]*[^_a-zA-Z0-9]pirk::[^\n]*" found "${symbols}")
list(LENGTH found count)
if(count GREATER 0)
  list(SUBLIST found 0 10 shown)
  string(REPLACE ";" "\n  " shown "${shown}")
  message(FATAL_ERROR "${PROGRAM} holds ${count} symbols of the library's core, among them:\n  ${shown}")
endif()
message(STATUS "${PROGRAM}: no symbol of the core")
