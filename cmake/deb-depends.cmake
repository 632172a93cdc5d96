# CPack pre-build script: each .deb depends on the libraries its programs
# and shared libraries need, at the versions their symbol versions ask for
# (readelf reads them for any target, so cross builds get them too), as
# dpkg-shlibdeps would say on Debian:
#   api          libc6 (>= newest GLIBC_x.y)  (the C++ runtime is linked in)
#   libapisign1  libc6 as above, libstdc++6 (>= the GCC release of the newest
#                GLIBCXX_ or CXXABI_ version), libgcc-s1 (>= newest GCC_x.y)
# libapisign-dev's Depends is set in package.cmake.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The newest version named PREFIX<version> among the symbol versions `file`
# asks for, or "".
function(api_newest_version file prefix out)
  execute_process(COMMAND "${CPACK_API_READELF}" --version-info --wide "${file}"
                  OUTPUT_VARIABLE versions RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CPACK_API_READELF} --version-info ${file} failed")
  endif()
  string(REGEX MATCHALL "Name: ${prefix}[0-9.]+" needs "${versions}")
  set(newest "")
  foreach(need IN LISTS needs)
    string(REGEX REPLACE "^Name: ${prefix}" "" v "${need}")
    if(v VERSION_GREATER newest)
      set(newest "${v}")
    endif()
  endforeach()
  set(${out} "${newest}" PARENT_SCOPE)
endfunction()

# libc6 (>= x.y) for the GLIBC_x.y that `file` needs.
function(api_libc_depends file out)
  api_newest_version("${file}" "GLIBC_" glibc)
  if(glibc STREQUAL "")
    message(FATAL_ERROR "${file} asks for no GLIBC_ symbol version")
  endif()
  set(${out} "libc6 (>= ${glibc})" PARENT_SCOPE)
endfunction()

# The staged component's root: CPack stages each .deb's component in a
# folder of its own.
function(api_component_root component out)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${root}")
    set(root "")
  endif()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

api_component_root(tool root)
if(root)
  set(program "${root}/usr/bin/api")
  if(NOT EXISTS "${program}")
    message(FATAL_ERROR "no ${program} to read the glibc version from")
  endif()
  api_libc_depends("${program}" libc)
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${libc}")
endif()

api_component_root(lib root)
if(root)
  file(GLOB_RECURSE libraries "${root}/*.so.*")
  list(FILTER libraries EXCLUDE REGEX "\\.so\\.[0-9]+$")  # the SONAME links
  if(NOT libraries)
    message(FATAL_ERROR "no shared library in ${root}")
  endif()
  list(GET libraries 0 library)
  api_libc_depends("${library}" libc)
  # The GCC release whose libstdc++ brought each symbol version (Debian's
  # libstdc++6 symbols file).
  set(glibcxx_gcc "3.4.20=4.9;3.4.21=5;3.4.22=6;3.4.23=7;3.4.24=7;3.4.25=8;3.4.26=9;3.4.27=9;3.4.28=10;3.4.29=11;3.4.30=12;3.4.31=13;3.4.32=13")
  set(cxxabi_gcc "1.3.8=4.9;1.3.9=5;1.3.10=6;1.3.11=7;1.3.12=9;1.3.13=11;1.3.14=13")
  set(gcc "")
  foreach(kind IN ITEMS glibcxx cxxabi)
    string(TOUPPER "${kind}_" prefix)
    api_newest_version("${library}" "${prefix}" v)
    if(v STREQUAL "")
      continue()
    endif()
    set(release "")
    foreach(pair IN LISTS ${kind}_gcc)
      if(pair MATCHES "^${v}=(.*)$")
        set(release "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(release STREQUAL "")
      message(FATAL_ERROR "${library} asks for ${prefix}${v}: add its GCC release to deb-depends.cmake")
    endif()
    if(release VERSION_GREATER gcc)
      set(gcc "${release}")
    endif()
  endforeach()
  set(depends "${libc}")
  execute_process(COMMAND "${CPACK_API_READELF}" --dynamic --wide "${library}"
                  OUTPUT_VARIABLE dynamic)
  if(dynamic MATCHES "\\[libgcc_s\\.so\\.1\\]")
    api_newest_version("${library}" "GCC_" libgcc)
    string(REGEX REPLACE "^([0-9]+\\.[0-9]+)\\.0$" "\\1" libgcc "${libgcc}")
    list(APPEND depends "libgcc-s1 (>= ${libgcc})")
  endif()
  if(dynamic MATCHES "\\[libstdc\\+\\+\\.so\\.6\\]")
    list(APPEND depends "libstdc++6 (>= ${gcc})")
  endif()
  list(JOIN depends ", " CPACK_DEBIAN_LIB_PACKAGE_DEPENDS)
endif()
