# Installs what a game builds against: the public header, the library, a CMake
# package (find_package(olv_pirk CONFIG) gives the target olv_pirk::olv_pirk)
# and the pkg-config file olv_pirk.pc.
include(CMakePackageConfigHelpers)

# Inside this build the target answers to its installed name as well, so a
# project that adds this tree as a subdirectory links the same name.
add_library(olv_pirk::olv_pirk ALIAS olv_pirk)

set(OLV_PIRK_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/olv_pirk")

install(TARGETS olv_pirk EXPORT olv_pirkTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT olv_pirkTargets
  NAMESPACE olv_pirk::
  FILE olv_pirkTargets.cmake
  DESTINATION "${OLV_PIRK_PACKAGE_DIR}")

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
configure_file("${PROJECT_SOURCE_DIR}/cmake/olv_pirk.pc.in"
  "${PROJECT_BINARY_DIR}/olv_pirk.pc.prefixless" @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/olv_pirk.pc.prefixless\" \"${PROJECT_BINARY_DIR}/olv_pirk.pc\" @ONLY)")
install(FILES "${PROJECT_BINARY_DIR}/olv_pirk.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
