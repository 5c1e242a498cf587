# Cross build of the 64-bit Windows DLL on Linux with Debian's mingw-w64.
#
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# The -posix variant of the compiler is required: its libstdc++ has
# std::thread, std::mutex and std::condition_variable (the -win32 variant does
# not). The import and export table checks use the mingw objdump that CMake
# finds beside the compiler (CMAKE_OBJDUMP).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLV_PIRK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OLV_PIRK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLV_PIRK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OLV_PIRK_MINGW_TRIPLET}-windres)

# Libraries, headers and packages come from the mingw-w64 tree only, so that
# nothing built for the host is ever found and linked; programs (objdump,
# wine, bash) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${OLV_PIRK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs link the compiler's runtime (libgcc, libstdc++, winpthread)
# statically, as the DLL does, so that Wine runs them without a search path
# into the cross compiler's folders and they need nothing but Windows' DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# Every program and DLL gets a build id in a CodeView debug record: crash
# dumps list it for each module, and it matches a dump to the debug file of
# exactly that build (the debug file holds the same record).
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--build-id")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--build-id")

# ctest (and gtest_discover_tests) start the Windows programs under Wine
# through tests/windows/wine-run.sh, headless, quiet and in a Wine prefix of
# the build's own unless WINEPREFIX names another.
find_program(OLV_PIRK_WINE NAMES wine)
find_program(OLV_PIRK_BASH NAMES bash)
get_filename_component(OLV_PIRK_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(OLV_PIRK_WINE AND OLV_PIRK_BASH)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "${OLV_PIRK_BASH}"
    "${OLV_PIRK_SOURCE_ROOT}/tests/windows/wine-run.sh"
    "${CMAKE_BINARY_DIR}/wineprefix")
endif()
