# CPack pre-build script: the .deb depends on the glibc its api needs, the
# newest GLIBC_x.y among the symbol versions the program asks for (readelf
# reads them for any target, so cross builds get it too).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(program "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/api")
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "no ${program} to read the glibc version from")
endif()
execute_process(COMMAND "${CPACK_API_READELF}" --version-info --wide "${program}"
                OUTPUT_VARIABLE versions RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CPACK_API_READELF} --version-info ${program} failed")
endif()
string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" needs "${versions}")
set(glibc "")
foreach(need IN LISTS needs)
  string(REGEX REPLACE "^Name: GLIBC_" "" v "${need}")
  if(v VERSION_GREATER glibc)
    set(glibc "${v}")
  endif()
endforeach()
if(glibc STREQUAL "")
  message(FATAL_ERROR "${program} asks for no GLIBC_ symbol version")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${glibc})")
