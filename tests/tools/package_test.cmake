# Installs this build into a fresh prefix and builds the sample game against
# what was installed, once through the CMake package and once through
# pkg-config, as a game's build would. Both programs must then load the
# installed library.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE_DIR, GENERATOR, C_COMPILER, LIBDIR,
# INCLUDEDIR and DATADIR (the build's install folders), C_FLAGS (the sanitizer flags of this build, which the installed library
# needs in every program that loads it).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

set(CMAKE_INSTALL_LIBDIR "${LIBDIR}")
foreach(file
    "${INCLUDEDIR}/olv_pirk.h"
    "${INCLUDEDIR}/olv_pirk.hpp"
    "${CMAKE_INSTALL_LIBDIR}/cmake/olv_pirk/olv_pirkConfig.cmake"
    "${CMAKE_INSTALL_LIBDIR}/cmake/olv_pirk/olv_pirkConfigVersion.cmake"
    "${CMAKE_INSTALL_LIBDIR}/cmake/olv_pirk/olv_pirkTargets.cmake"
    "${CMAKE_INSTALL_LIBDIR}/pkgconfig/olv_pirk.pc"
    "${DATADIR}/doc/olv_pirk/LICENSE"
    "${DATADIR}/doc/olv_pirk/THIRD_PARTY_NOTICES"
    "${DATADIR}/doc/olv_pirk/CHANGELOG.md")
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install left out ${file}")
  endif()
endforeach()
file(GLOB libraries "${prefix}/${CMAKE_INSTALL_LIBDIR}/libolv_pirk.so*")
if(NOT libraries)
  message(FATAL_ERROR "the install left out the shared library")
endif()
# Nothing of the build's own may leak into what a game links.
file(READ "${prefix}/${CMAKE_INSTALL_LIBDIR}/cmake/olv_pirk/olv_pirkTargets.cmake" targets)
foreach(internal olv_pirk_core olv_pirk_build_flags nlohmann "${BUILD_DIR}" "${SOURCE_DIR}")
  string(FIND "${targets}" "${internal}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "the exported targets name ${internal}")
  endif()
endforeach()

# Through the CMake package.
set(consumer "${SOURCE_DIR}/tests/tools/package_consumer")
set(sample "${SOURCE_DIR}/examples/sample_game.c")
run(${CMAKE_COMMAND} -S "${consumer}" -B "${WORK_DIR}/cmake-build" -G "${GENERATOR}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${C_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${C_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DSAMPLE_GAME_SOURCE=${sample}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-build")
run("${WORK_DIR}/cmake-build/sample_game" --help)

# A game that needs a newer major version is refused.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${consumer}" -B "${WORK_DIR}/cmake-build-v2" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DSAMPLE_GAME_SOURCE=${sample}" "-DOLV_PIRK_WANTED_VERSION=2.0"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "find_package(olv_pirk 2.0) accepted version 1")
endif()

# Through pkg-config, with nothing but the compiler and the flags it gives.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
# The installed header states the version; the package files must agree.
file(STRINGS "${prefix}/${INCLUDEDIR}/olv_pirk.h" version_lines
  REGEX "^#define OLV_PIRK_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE "[^;]*_(MAJOR|MINOR|PATCH) +" "" header_version "${version_lines}")
string(REPLACE ";" "." header_version "${header_version}")
run(${PKG_CONFIG} --modversion olv_pirk)
string(STRIP "${last_output}" pc_version)
if(NOT pc_version STREQUAL header_version)
  message(FATAL_ERROR "olv_pirk.pc says version ${pc_version}, the header ${header_version}")
endif()
if(NOT EXISTS "${prefix}/${CMAKE_INSTALL_LIBDIR}/libolv_pirk.so.${header_version}")
  message(FATAL_ERROR "the installed library is not named for version ${header_version}")
endif()
run(${PKG_CONFIG} --cflags --libs olv_pirk)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
run("${C_COMPILER}" ${c_flags} "${sample}" ${pc_flags} -pthread -o "${WORK_DIR}/sample_game_pc")
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${CMAKE_INSTALL_LIBDIR}"
  "${WORK_DIR}/sample_game_pc" --help)
message(STATUS "the sample game builds and loads against the installed package")
