# nlohmann JSON for builds that cannot use the host's package configuration
# (the mingw cross build). The library is header-only; its headers are reached
# through a folder of the build's own that holds nothing but a link to the
# host's nlohmann folder, so the host's C library headers never shadow the
# cross compiler's own.
find_path(OLV_PIRK_NLOHMANN_PARENT nlohmann/json.hpp
  PATHS /usr/include /usr/local/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT OLV_PIRK_NLOHMANN_PARENT)
  message(FATAL_ERROR "nlohmann JSON not found: install the Debian package nlohmann-json3-dev")
endif()
set(_olv_pirk_json_dir "${CMAKE_BINARY_DIR}/nlohmann_json_include")
file(MAKE_DIRECTORY "${_olv_pirk_json_dir}")
if(NOT EXISTS "${_olv_pirk_json_dir}/nlohmann")
  file(CREATE_LINK "${OLV_PIRK_NLOHMANN_PARENT}/nlohmann" "${_olv_pirk_json_dir}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE "${_olv_pirk_json_dir}")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_headers)
