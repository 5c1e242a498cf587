# What the Windows DLL ships with, included by src/CMakeLists.txt for Windows
# builds of the target olv_pirk:
#
# - a version resource (file and product version, description, copyright and
#   licence), which the programs get too (olv_pirk_version_resource);
# - its debug information moved into libolv_pirk.dll.debug beside it, the DLL
#   stripped and pointing to that file by a debug link (mingw builds with
#   OLV_PIRK_SPLIT_DEBUG_INFO, the default), so the DLL a game ships is small
#   and a debugger or crash tool that is given the .debug file still has
#   everything;
# - olv_pirk.def, the exports read from the public header, and from it the
#   MSVC import library olv_pirk.lib (llvm-dlltool); mingw's own import
#   library libolv_pirk.dll.a comes from the link as always.

# The version resource: olv_pirk_version_resource(<target> <file name>
# <description>) gives a DLL or program of this project the project's
# version, name, copyright and licence.
function(olv_pirk_version_resource target file_name description)
  set(OLV_PIRK_RC_PRODUCT "libolv_pirk")
  set(OLV_PIRK_RC_COMPANY "The libolv_pirk developers")
  set(OLV_PIRK_RC_DESCRIPTION "${description}")
  set(OLV_PIRK_RC_COPYRIGHT "Copyright (C) 2026-2027 The libolv_pirk developers")
  set(OLV_PIRK_RC_COMMENTS "MIT licence (LICENSE); the code of others it contains: THIRD_PARTY_NOTICES")
  get_filename_component(OLV_PIRK_RC_INTERNAL_NAME "${file_name}" NAME_WE)
  set(OLV_PIRK_RC_FILENAME "${file_name}")
  if(file_name MATCHES "\\.dll$")
    set(OLV_PIRK_RC_FILETYPE VFT_DLL)
  else()
    set(OLV_PIRK_RC_FILETYPE VFT_APP)
  endif()
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${OLV_PIRK_RC_INTERNAL_NAME}_version.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/olv_pirk_version.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
olv_pirk_version_resource(olv_pirk libolv_pirk.dll
  "libolv_pirk: remote clients of a game through the local host service")

# The debug information in a file of its own.
option(OLV_PIRK_SPLIT_DEBUG_INFO
  "Move the DLL's debug information into libolv_pirk.dll.debug and strip the DLL" ON)
set(OLV_PIRK_DEBUG_FILE "")
if(MINGW AND OLV_PIRK_SPLIT_DEBUG_INFO)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found: install binutils-mingw-w64-x86-64, "
      "or configure with -DOLV_PIRK_SPLIT_DEBUG_INFO=OFF")
  endif()
  # The debug file keeps the sections and the symbol table the DLL loses;
  # the debug link holds its name and a CRC of it, and debuggers look for it
  # beside the DLL.
  set(OLV_PIRK_DEBUG_FILE "$<TARGET_FILE:olv_pirk>.debug")
  add_custom_command(TARGET olv_pirk POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:olv_pirk>" "${OLV_PIRK_DEBUG_FILE}"
    COMMAND "${CMAKE_OBJCOPY}" --strip-all "$<TARGET_FILE:olv_pirk>"
    COMMAND "${CMAKE_OBJCOPY}" "--add-gnu-debuglink=${OLV_PIRK_DEBUG_FILE}" "$<TARGET_FILE:olv_pirk>"
    BYPRODUCTS "${CMAKE_CURRENT_BINARY_DIR}/libolv_pirk.dll.debug"
    COMMENT "Moving the debug information of libolv_pirk.dll into libolv_pirk.dll.debug"
    VERBATIM)
endif()

# The .def and the MSVC import library.
set(OLV_PIRK_DEF_FILE "${CMAKE_CURRENT_BINARY_DIR}/olv_pirk.def")
add_custom_command(OUTPUT "${OLV_PIRK_DEF_FILE}"
  COMMAND "${CMAKE_COMMAND}"
    "-DHEADER=${PROJECT_SOURCE_DIR}/include/olv_pirk.h"
    "-DNAMES=${PROJECT_SOURCE_DIR}/tests/interface_names.cmake"
    -DDLL_NAME=libolv_pirk.dll
    "-DOUTPUT=${OLV_PIRK_DEF_FILE}"
    -P "${PROJECT_SOURCE_DIR}/cmake/olv_pirk_def.cmake"
  DEPENDS
    "${PROJECT_SOURCE_DIR}/include/olv_pirk.h"
    "${PROJECT_SOURCE_DIR}/tests/interface_names.cmake"
    "${PROJECT_SOURCE_DIR}/cmake/olv_pirk_def.cmake"
  COMMENT "Writing olv_pirk.def from the public header"
  VERBATIM)
add_custom_target(olv_pirk_def ALL DEPENDS "${OLV_PIRK_DEF_FILE}")

find_program(OLV_PIRK_LLVM_DLLTOOL NAMES llvm-dlltool
  llvm-dlltool-19 llvm-dlltool-18 llvm-dlltool-17 llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
set(OLV_PIRK_MSVC_IMPLIB "")
if(OLV_PIRK_LLVM_DLLTOOL)
  set(OLV_PIRK_MSVC_IMPLIB "${CMAKE_CURRENT_BINARY_DIR}/olv_pirk.lib")
  # The short import format that Microsoft's lib.exe writes, which MSVC's
  # link.exe, lld-link and GNU ld all read.
  add_custom_command(OUTPUT "${OLV_PIRK_MSVC_IMPLIB}"
    COMMAND "${OLV_PIRK_LLVM_DLLTOOL}" -m i386:x86-64 -D libolv_pirk.dll
      -d "${OLV_PIRK_DEF_FILE}" -l "${OLV_PIRK_MSVC_IMPLIB}"
    DEPENDS "${OLV_PIRK_DEF_FILE}"
    COMMENT "Making the MSVC import library olv_pirk.lib"
    VERBATIM)
  add_custom_target(olv_pirk_msvc_import_library ALL DEPENDS "${OLV_PIRK_MSVC_IMPLIB}")
else()
  message(WARNING "llvm-dlltool not found (Debian package llvm): "
    "the MSVC import library olv_pirk.lib is not made")
endif()

# For the tests and the install rules, which are read in other folders.
set(OLV_PIRK_DEBUG_FILE "${OLV_PIRK_DEBUG_FILE}" PARENT_SCOPE)
set(OLV_PIRK_DEF_FILE "${OLV_PIRK_DEF_FILE}" PARENT_SCOPE)
set(OLV_PIRK_MSVC_IMPLIB "${OLV_PIRK_MSVC_IMPLIB}" PARENT_SCOPE)
