# CPack post-build script: the .tar.gz made again from the same tree with GNU
# tar, which CPack's own archive cannot be told to do: an entry for the top
# folder and every subfolder (mode 755), entries in name order, owner and
# group root (0), every date SOURCE_DATE_EPOCH, and gzip -9n (no name, no
# time stamp in the header). Two builds of one commit give the same bytes.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  # The staging folder is the archive's top folder.
  if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
    message(FATAL_ERROR "no staging folder ${CPACK_TEMPORARY_DIRECTORY} for ${package}")
  endif()
  get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
  get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --owner=root:0 --group=root:0
                --mtime=@$ENV{SOURCE_DATE_EPOCH} --mode=u+rw,go-w,a+rX
                --directory=${parent} ${top}
    COMMAND gzip -9n
    OUTPUT_FILE "${package}.new"
    RESULTS_VARIABLE rcs)
  if(NOT rcs STREQUAL "0;0")
    message(FATAL_ERROR "tar | gzip -9n of ${top} failed: ${rcs}")
  endif()
  file(RENAME "${package}.new" "${package}")
endforeach()
