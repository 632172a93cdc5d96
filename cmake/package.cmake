# Packages, made by `cpack` in a build folder (`cpack` alone makes them
# all; `bash scripts/make-packages.sh` does it from a clone):
#   Linux:   cpack -G DEB   api_1.0.1.240828_<arch>.deb (/usr/bin/api, man page, docs),
#                           libapisign1_1.0.1.240828_<arch>.deb (the shared library) and
#                           libapisign-dev_1.0.1.240828_<arch>.deb (headers, libapisign.a,
#                           the link libapisign.so, apisign.pc, the CMake package)
#            cpack -G TGZ   api-1.0.1.240828-linux-<cpu>.tar.gz, the tool's tree as in its .deb
#   Windows: cpack          api-1.0.1.240828-windows-x86_64.zip (api.exe, README.md, api.txt,
#                           LICENSE.txt)
# each with <package>.sha256 beside it, which `sha256sum -c` checks.
#
# A build's library is static or shared, never both, and its prefix is the
# build's own: for the library's two .debs cpack builds the library again,
# static and shared, for /usr (see below).
#
# Reproducible: cpack dates every file with SOURCE_DATE_EPOCH, which
# cpack-project.cmake takes from reproducible.cmake unless the environment
# sets it; the .tar.gz is made again by tgz-normalize.cmake.
set(CPACK_PACKAGE_NAME api)
set(CPACK_PACKAGE_VENDOR "api developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sign the query string of an API request")
# The licence, for the generators that show or embed one; Debian's copyright
# file (doc/copyright.in) carries it in the .debs and the .tar.gz, and the
# ZIP holds it as LICENSE.txt.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_API_SOURCE_DATE_EPOCH ${API_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)
# The .tar.gz and the ZIP: the tool alone (cpack-project.cmake). The .debs:
# one a component, see below.
set(CPACK_API_TOOL_PROJECT "${CMAKE_CURRENT_BINARY_DIR};api;tool;/")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_API_TOOL_PROJECT}")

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

# The .debs, one a component: "tool" is api, "lib" libapisign1 and "dev"
# libapisign-dev, all from the one source package api.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_NAME api)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${API_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${API_MAINTAINER})  # see install.cmake
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Each package's first line of Description is its own (cpack-project.cmake
# keeps CPack from putting the summary above them all).
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME api)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
The tool reads the fields of an API request from a query file (api.txt by
default), signs them with the shared secret among them (the MD5 digest of
all fields in byte order of their names) and prints the query string to
send: the same fields without the secret, plus a token field with the
signature. The secret is never echoed. It makes no request itself.")
set(API_DEB_LIBRARY_TEXT
"apisign reads the fields of an API request from a query string, signs them
with the shared secret among them (the MD5 digest of all fields in byte
order of their names) and writes the query string to send, with a token
field for the signature, as the command-line tool does, for C++ programs.")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libapisign${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SOURCE api)
set(CPACK_DEBIAN_LIB_DESCRIPTION
"C++ library to sign the query string of an API request
${API_DEB_LIBRARY_TEXT}
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libapisign-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE api)
set(CPACK_DEBIAN_DEV_DESCRIPTION
"C++ library to sign the query string of an API request (development files)
${API_DEB_LIBRARY_TEXT}
.
This package holds the headers (C++17), the static library, pkg-config's
apisign.pc and the CMake package (find_package(apisign)).")
# libapisign1's shlibs (programs built against it depend on this version or
# a later one) and its ldconfig trigger.
set(API_DEB_CONTROL ${CMAKE_CURRENT_BINARY_DIR}/deb-control)
file(WRITE ${API_DEB_CONTROL}/shlibs
     "libapisign ${PROJECT_VERSION_MAJOR} libapisign${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
file(WRITE ${API_DEB_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${API_DEB_CONTROL}/shlibs ${API_DEB_CONTROL}/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libapisign-dev: the one version of the shared library it links.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libapisign${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_API_PACKAGE_NAMES "tool=api;lib=libapisign${PROJECT_VERSION_MAJOR};dev=libapisign-dev")
set(CPACK_API_COPYRIGHT ${CMAKE_CURRENT_BINARY_DIR}/copyright)
set(CPACK_API_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)

# The projects the .debs are installed from: this build's "tool"; "dev"
# from a static build of the library, "lib" and "dev" from a shared one.
# Those two are made by cpack (deb-library-builds.cmake) in BUILD/deb-static
# and BUILD/deb-shared, from the same sources with this build's settings,
# for the prefix /usr and Debian's multiarch library folder
# (/usr/lib/x86_64-linux-gnu), whatever this build's own prefix.
set(CPACK_COMPONENTS_API_TOOL tool)
set(CPACK_COMPONENTS_API_STATIC dev)
set(CPACK_COMPONENTS_API_SHARED lib dev)
set(CPACK_API_DEB_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};api;API_TOOL;/")
execute_process(COMMAND dpkg-architecture -a${API_DEB_ARCH} -qDEB_HOST_MULTIARCH
                OUTPUT_VARIABLE API_DEB_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT API_DEB_MULTIARCH)
  set(API_DEB_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(CPACK_API_LIBRARY_BUILDS "")
set(settings -DCMAKE_INSTALL_PREFIX=/usr)
if(API_DEB_MULTIARCH)
  list(APPEND settings -DCMAKE_INSTALL_LIBDIR=lib/${API_DEB_MULTIARCH})
endif()
foreach(var IN ITEMS CMAKE_BUILD_TYPE CMAKE_TOOLCHAIN_FILE APISIGN_SIMD APISIGN_HARDENING API_MAINTAINER)
  if(NOT "${${var}}" STREQUAL "")
    set(value "${${var}}")
    if(var STREQUAL "CMAKE_TOOLCHAIN_FILE")
      get_filename_component(value "${value}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    endif()
    list(APPEND settings "-D${var}=${value}")
  endif()
endforeach()
foreach(linkage IN ITEMS static shared)
  string(TOUPPER ${linkage} upper)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/deb-${linkage})
  string(APPEND CPACK_API_DEB_PROJECTS ";${dir};api;API_${upper};/")
  list(APPEND CPACK_API_LIBRARY_BUILDS ${dir})
endforeach()
# Arguments for deb-library-builds.cmake: the source, the generator and the
# settings; it adds the folder and BUILD_SHARED_LIBS.
set(CPACK_API_LIBRARY_CONFIGURE -S ${PROJECT_SOURCE_DIR} -G ${CMAKE_GENERATOR} ${settings})
set(CPACK_API_CMAKE ${CMAKE_COMMAND})

# The C++ runtime is linked into the tool, so glibc is all it needs; the
# shared library needs libstdc++ too. Which versions, deb-depends.cmake reads
# from the symbol versions they ask for, for native and cross builds alike.
set(CPACK_API_READELF ${CMAKE_READELF})
if(NOT CPACK_API_READELF)
  set(CPACK_API_READELF readelf)
endif()
set(CPACK_API_OBJCOPY ${CMAKE_OBJCOPY})
# Debian keeps manual pages and the changelog compressed. The modes are set
# last, when every staged file is there.
set(CPACK_PRE_BUILD_SCRIPTS
  ${CMAKE_CURRENT_LIST_DIR}/strip-comment.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deb-library-docs.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deb-compress-man.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deb-changelog.cmake
  ${CMAKE_CURRENT_LIST_DIR}/deb-depends.cmake
  ${CMAKE_CURRENT_LIST_DIR}/staging-modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/tgz-normalize.cmake)

include(CPack)
