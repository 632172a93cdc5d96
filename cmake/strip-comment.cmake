# CPack pre-build script: the Linux packages' api without the .comment
# section (the compilers' version strings), which strip keeps; Debian's
# dh_strip removes it too.
if(NOT CPACK_GENERATOR MATCHES "^(DEB|TGZ)$" OR NOT CPACK_API_OBJCOPY)
  return()
endif()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER programs INCLUDE REGEX "/bin/api$")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_API_OBJCOPY}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CPACK_API_OBJCOPY} --remove-section=.comment ${program} failed")
  endif()
endforeach()
