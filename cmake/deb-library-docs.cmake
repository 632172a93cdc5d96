# CPack pre-build script: every .deb has its own /usr/share/doc/PACKAGE/ with
# Debian's copyright file (the licence) and the changelog, which
# deb-changelog.cmake then turns into changelog.gz. In the library's
# packages these take the place of share/doc/apisign/LICENSE, which
# `cmake --install` gives a plain prefix; the quick start there, README.md,
# goes along into the new folder.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

foreach(entry IN LISTS CPACK_API_PACKAGE_NAMES)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  if(component STREQUAL "tool" OR NOT IS_DIRECTORY "${root}")
    continue()
  endif()
  set(doc "${root}/usr/share/doc/${package}")  # the .debs install into /usr
  file(MAKE_DIRECTORY "${doc}")
  file(GLOB_RECURSE licences "${root}/*/share/doc/apisign/LICENSE")
  foreach(licence IN LISTS licences)
    get_filename_component(dir "${licence}" DIRECTORY)
    if(EXISTS "${dir}/README.md")
      file(COPY_FILE "${dir}/README.md" "${doc}/README.md")
    endif()
    file(REMOVE_RECURSE "${dir}")
  endforeach()
  file(COPY_FILE "${CPACK_API_COPYRIGHT}" "${doc}/copyright")
  file(COPY_FILE "${CPACK_API_CHANGELOG}" "${doc}/CHANGELOG.md")
endforeach()
