# Packages, made by `cpack` in a build folder from the "tool" component of
# install.cmake:
#   Linux:   cpack -G DEB   api_1.0.1.240828_<arch>.deb (/usr/bin/api, man page, docs)
#            cpack -G TGZ   api-1.0.1.240828-linux-<cpu>.tar.gz, the same tree
#   Windows: cpack          api-1.0.1.240828-windows-x86_64.zip (api.exe, README.md, api.txt)
# each with <package>.sha256 beside it, which `sha256sum -c` checks.
#
# Reproducible: cpack dates every file with SOURCE_DATE_EPOCH, which
# cpack-project.cmake takes from reproducible.cmake unless the environment
# sets it; the .tar.gz is made again by tgz-normalize.cmake.
set(CPACK_PACKAGE_NAME api)
set(CPACK_PACKAGE_VENDOR "api developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sign the query string of an API request")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_API_SOURCE_DATE_EPOCH ${API_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)
# Only the tool: the library and its headers come with `cmake --install`.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};api;tool;/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR DEB TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()

# Debian's name for the target's architecture.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(API_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(API_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
  set(API_DEB_ARCH s390x)
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE API_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()

set(CPACK_DEBIAN_PACKAGE_NAME api)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${API_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${API_MAINTAINER})  # see install.cmake
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The tool reads the fields of an API request from a query file (api.txt by
default), signs them with the shared secret among them (the MD5 digest of
all fields in byte order of their names) and prints the query string to
send: the same fields without the secret, plus a token field with the
signature. The secret is never echoed. It makes no request itself.")
# The C++ runtime is linked into the tool, so glibc is all it needs: which
# glibc, deb-depends.cmake reads from the program's symbol versions, for
# native and cross builds alike.
set(CPACK_API_READELF ${CMAKE_READELF})
if(NOT CPACK_API_READELF)
  set(CPACK_API_READELF readelf)
endif()
set(CPACK_API_OBJCOPY ${CMAKE_OBJCOPY})
# Debian keeps manual pages and the changelog compressed. The modes are set
# last, when every staged file is there.
set(CPACK_PRE_BUILD_SCRIPTS
  ${CMAKE_CURRENT_LIST_DIR}/strip-comment.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deb-compress-man.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deb-changelog.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deb-depends.cmake
  ${CMAKE_CURRENT_LIST_DIR}/staging-modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/tgz-normalize.cmake)

include(CPack)
