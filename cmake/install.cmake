# Installs what a game builds against: the public headers (the C interface
# and its C++ layer, both the target's PUBLIC_HEADER), the library, a CMake
# package (find_package(olv_pirk CONFIG) gives the target olv_pirk::olv_pirk)
# and the pkg-config file olv_pirk.pc.
include(CMakePackageConfigHelpers)

# Inside this build the target answers to its installed name as well, so a
# project that adds this tree as a subdirectory links the same name.
add_library(olv_pirk::olv_pirk ALIAS olv_pirk)

set(OLV_PIRK_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/olv_pirk")

# The licence, the notices of the code of others that the binaries contain,
# and the changes of each release.
set(OLV_PIRK_LEGAL_FILES
  "${PROJECT_SOURCE_DIR}/LICENSE"
  "${PROJECT_SOURCE_DIR}/THIRD_PARTY_NOTICES"
  "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
install(FILES ${OLV_PIRK_LEGAL_FILES} DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/olv_pirk")

if(WIN32)
  # The DLL with its debug file in bin, both import libraries and the .def in
  # lib. A generated export names one import library; a game may be built
  # with mingw or with MSVC, so the package's target file is written here and
  # picks the import library of the game's toolchain.
  install(TARGETS olv_pirk
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  if(OLV_PIRK_DEBUG_FILE)
    install(FILES "${OLV_PIRK_DEBUG_FILE}" DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
  install(FILES "${OLV_PIRK_DEF_FILE}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  if(OLV_PIRK_MSVC_IMPLIB)
    install(FILES "${OLV_PIRK_MSVC_IMPLIB}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  endif()
  file(RELATIVE_PATH OLV_PIRK_PACKAGE_TO_PREFIX "/prefix/${OLV_PIRK_PACKAGE_DIR}" "/prefix")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/olv_pirkTargets-windows.cmake.in"
    "${PROJECT_BINARY_DIR}/olv_pirkTargets-windows.cmake" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/olv_pirkTargets-windows.cmake"
    DESTINATION "${OLV_PIRK_PACKAGE_DIR}" RENAME olv_pirkTargets.cmake)

  # What a Windows developer unpacks beside it: a short README and the sample
  # game with a CMake project that builds it against this package.
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows_sdk/README.txt.in"
    "${PROJECT_BINARY_DIR}/README.txt" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/README.txt" ${OLV_PIRK_LEGAL_FILES} DESTINATION .)
  if(TARGET sample_game)
    install(TARGETS sample_game RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/examples/sample_game.c"
    "${PROJECT_SOURCE_DIR}/examples/sample_game.pirk"
    DESTINATION examples/sample_game)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/windows_sdk/sample_game.CMakeLists.txt"
    DESTINATION examples/sample_game RENAME CMakeLists.txt)
else()
  install(TARGETS olv_pirk EXPORT olv_pirkTargets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  install(EXPORT olv_pirkTargets
    NAMESPACE olv_pirk::
    FILE olv_pirkTargets.cmake
    DESTINATION "${OLV_PIRK_PACKAGE_DIR}")
endif()

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/olv_pirkConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/olv_pirkConfig.cmake"
  INSTALL_DESTINATION "${OLV_PIRK_PACKAGE_DIR}")
# The interface is a C header over a stable set of functions: any 1.x
# satisfies a game built against 1.y.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/olv_pirkConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/olv_pirkConfig.cmake"
  "${PROJECT_BINARY_DIR}/olv_pirkConfigVersion.cmake"
  DESTINATION "${OLV_PIRK_PACKAGE_DIR}")

# pkg-config wants absolute paths, and the prefix is only known when the
# install runs (cmake --install --prefix may change it). The file is therefore
# made in two steps: now with everything but the prefix, which stays a
# placeholder, then at install time with the prefix of that install.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(OLV_PIRK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(OLV_PIRK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(OLV_PIRK_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
if(WIN32)
  # A Windows SDK is unpacked anywhere: the prefix is found from the file's
  # own folder, which pkg-config and pkgconf both know as pcfiledir.
  file(RELATIVE_PATH OLV_PIRK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" OLV_PIRK_PC_TO_PREFIX "${OLV_PIRK_PC_TO_PREFIX}")
  set(OLV_PIRK_PC_PREFIX "\${pcfiledir}/${OLV_PIRK_PC_TO_PREFIX}")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/olv_pirk.pc.in"
  "${PROJECT_BINARY_DIR}/olv_pirk.pc.prefixless" @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/olv_pirk.pc.prefixless\" \"${PROJECT_BINARY_DIR}/olv_pirk.pc\" @ONLY)")
install(FILES "${PROJECT_BINARY_DIR}/olv_pirk.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
