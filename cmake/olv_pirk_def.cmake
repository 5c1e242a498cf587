# Writes the module-definition file of the DLL's exports, the input of the
# MSVC import library. The names come from the public header, as the export
# checks read them, so a function added there is in the .def at the next build.
#
#   cmake -DHEADER=<olv_pirk.h> -DNAMES=<interface_names.cmake>
#         -DDLL_NAME=libolv_pirk.dll -DOUTPUT=<olv_pirk.def> -P olv_pirk_def.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var HEADER NAMES DLL_NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "olv_pirk_def: ${var} is not set")
  endif()
endforeach()

include("${NAMES}")
olv_pirk_interface_names("${HEADER}" names)
file(READ "${HEADER}" header_text)

set(text "; The exports of ${DLL_NAME}, generated from olv_pirk.h.\nLIBRARY ${DLL_NAME}\nEXPORTS\n")
foreach(name IN LISTS names)
  # A name the header does not declare as a function is the exported session
  # pointer, a variable: importers reach it only through __imp_<name>.
  if(header_text MATCHES "[ \t*]${name}[ \t]*\\(")
    string(APPEND text "    ${name}\n")
  else()
    string(APPEND text "    ${name} DATA\n")
  endif()
endforeach()

file(WRITE "${OUTPUT}" "${text}")
