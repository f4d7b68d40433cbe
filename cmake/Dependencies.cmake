# Third-party libraries, all from Debian's packages; nothing is downloaded.

# libgcrypt: the block ciphers of the transport filters.
if(WIN32)
  find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
  find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
  add_library(gcrypt::gcrypt INTERFACE IMPORTED)
  target_include_directories(gcrypt::gcrypt INTERFACE ${GCRYPT_INCLUDE_DIR})
  target_link_libraries(gcrypt::gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(gcrypt::gcrypt ALIAS PkgConfig::GCRYPT)
endif()

# nlohmann/json is header-only. The mingw build must not see the rest of /usr/include, so it
# reaches the headers through a folder that holds only them.
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(nlohmann_only_dir ${CMAKE_BINARY_DIR}/_deps/nlohmann_include)
file(MAKE_DIRECTORY ${nlohmann_only_dir})
file(CREATE_LINK ${NLOHMANN_JSON_INCLUDE_DIR}/nlohmann ${nlohmann_only_dir}/nlohmann SYMBOLIC)
add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${nlohmann_only_dir})

# GoogleTest from its Debian sources, built with this project's compiler and flags.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
