# CPack pre-build script: in the .deb the manual page is gzipped, as Debian
# wants it (gzip -9n: no name, no time stamp). Other packages keep it as is.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
  list(FILTER pages INCLUDE REGEX "/share/man/man1/[^/]+\\.1$")
  foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
  endforeach()
endif()
