# What `cmake --install BUILD [--prefix P]` puts where.
#
# Component "tool": the program, its manual page, the README and the example
# query file (on Linux also CHANGELOG.md and the copyright file; on Windows
# LICENSE.txt); the tool's packages (see package.cmake) hold this alone. On
# Linux it takes the GNU layout (P/bin/api, P/share/man/man1/api.1,
# P/share/doc/api/...); for Windows everything lies side by side, as the ZIP
# is unpacked into one folder and api.exe is run from there.
#
# Component "lib": the shared library of a -DBUILD_SHARED_LIBS=ON build,
# libapisign.so.1.0.1 and its SONAME link libapisign.so.1 (apisign.dll).
#
# Component "dev": the static library libapisign.a, or the shared one's
# link libapisign.so; the public headers under P/include/apisign/; the CMake
# package that find_package(apisign CONFIG) loads, in P/LIBDIR/cmake/apisign/;
# pkg-config's P/LIBDIR/pkgconfig/apisign.pc; and the licence,
# P/share/doc/apisign/LICENSE. A static and a shared build installed into
# one prefix sit side by side (apisign-static-targets.cmake and
# apisign-shared-targets.cmake; see apisignConfig.cmake.in).

# Folders the install makes are 755 whatever the umask, in the packages too.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The maintainers: the .deb's Maintainer and the copyright holders.
set(API_MAINTAINER "api maintainers <maintainers@users.noreply.c-seed-08cfcd74.example>"
    CACHE STRING "Maintainer field of the .deb")

if(WIN32)
  install(TARGETS api RUNTIME DESTINATION . COMPONENT tool)
  install(FILES README.md examples/api.txt DESTINATION . COMPONENT tool)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT tool)
else()
  install(TARGETS api RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES doc/api.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  # Debian's machine-readable copyright file, with the licence's text; the
  # .deb turns CHANGELOG.md into changelog.gz (deb-changelog.cmake).
  configure_file(doc/copyright.in copyright @ONLY)
  install(FILES README.md CHANGELOG.md ${CMAKE_CURRENT_BINARY_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
  install(FILES examples/api.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          COMPONENT tool)
endif()

if(BUILD_SHARED_LIBS)
  set(APISIGN_LINKAGE shared)
else()
  set(APISIGN_LINKAGE static)
endif()
set(APISIGN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/apisign)
install(TARGETS apisign EXPORT apisignTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(FILES ${APISIGN_PUBLIC_HEADERS}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/apisign COMPONENT dev)
install(EXPORT apisignTargets NAMESPACE apisign:: DESTINATION ${APISIGN_CMAKE_DIR}
        FILE apisign-${APISIGN_LINKAGE}-targets.cmake COMPONENT dev)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/apisign COMPONENT dev)
# The library's quick start, cut from README.md (between its "quick start"
# markers), beside the licence: the library's packages have no README.
file(READ README.md readme)
string(REGEX MATCH "<!-- quick start: begin -->\n(.*)<!-- quick start: end -->" quick_start "${readme}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "README.md has no quick start between its markers")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/apisign-README.md
     "# apisign: sign and check the query string of an API request\n\n${CMAKE_MATCH_1}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/apisign-README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/apisign RENAME README.md COMPONENT dev)

# pkg-config's apisign.pc, relocatable: its prefix is found from where it
# lies, as many folders up as LIBDIR/pkgconfig is deep (lib/pkgconfig, or
# lib/x86_64-linux-gnu/pkgconfig as GNUInstallDirs gives for the prefix
# /usr on Debian). An absolute LIBDIR or INCLUDEDIR is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(APISIGN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(APISIGN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(APISIGN_PC_PREFIX "\${pcfiledir}/${up}")
  set(APISIGN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(APISIGN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(APISIGN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/apisign.pc.in ${CMAKE_CURRENT_BINARY_DIR}/apisign.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/apisign.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/apisignConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/apisignConfig.cmake
  INSTALL_DESTINATION ${APISIGN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/apisignConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/apisignConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/apisignConfigVersion.cmake
        DESTINATION ${APISIGN_CMAKE_DIR} COMPONENT dev)
