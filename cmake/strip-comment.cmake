# CPack pre-build script: the Linux packages' api, and the library's shared
# and static forms in the .debs, without the .comment section (the
# compilers' version strings), which strip keeps; Debian's dh_strip removes
# it too.
if(NOT CPACK_GENERATOR MATCHES "^(DEB|TGZ)$" OR NOT CPACK_API_OBJCOPY)
  return()
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER files INCLUDE REGEX "(/bin/api|/libapisign\\.so\\.[0-9.]+|/libapisign\\.a)$")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  execute_process(COMMAND "${CPACK_API_OBJCOPY}" --remove-section=.comment "${file}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CPACK_API_OBJCOPY} --remove-section=.comment ${file} failed")
  endif()
endforeach()
