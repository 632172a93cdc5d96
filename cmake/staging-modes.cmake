# CPack pre-build script: the staged files' modes as a package wants them,
# whatever the umask of whoever runs cpack: folders 755, the program 755,
# other files, shared libraries too, 644. (CPack makes the staging folders with the umask, and the
# packages record the modes they find.)
if(NOT CMAKE_HOST_UNIX)
  return()
endif()
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "chmod -R ${CPACK_TEMPORARY_INSTALL_DIRECTORY} failed")
endif()
# Shared libraries are not programs: 644, as Debian wants them.
file(GLOB_RECURSE libraries LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.so.*")
foreach(library IN LISTS libraries)
  if(NOT IS_SYMLINK "${library}")
    file(CHMOD "${library}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
