# Writes the README's game named NAME to OUTPUT: the fenced code block that
# follows the line "<!-- readme-game: NAME -->", without its fences. The text
# is cut out whole, never split into CMake lists, so that no character of the
# code (';', brackets) is taken for list syntax.
#
#   cmake -DREADME=<README.md> -DNAME=<file name> -DOUTPUT=<file> -P extract_readme_game.cmake
foreach(var README NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "extract_readme_game: ${var} is not set")
  endif()
endforeach()

file(READ "${README}" text)
set(marker "<!-- readme-game: ${NAME} -->\n")
string(FIND "${text}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} has no line <!-- readme-game: ${NAME} -->")
endif()
string(LENGTH "${marker}" marker_length)
math(EXPR at "${at} + ${marker_length}")
string(SUBSTRING "${text}" ${at} -1 rest)
# The opening fence, with its language, is the very next line.
if(NOT rest MATCHES "^```[a-z+]*\n")
  message(FATAL_ERROR "${README}: the line after the marker of ${NAME} does not open a code block")
endif()
string(LENGTH "${CMAKE_MATCH_0}" fence_length)
string(SUBSTRING "${rest}" ${fence_length} -1 rest)
string(FIND "${rest}" "\n```\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${README}: the code block of ${NAME} is not closed")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${rest}" 0 ${end} code)
file(WRITE "${OUTPUT}.new" "${code}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
