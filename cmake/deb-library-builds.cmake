# CPack install script, for the library's .debs (package.cmake): configures
# and builds the library twice, static and shared, in the folders
# CPACK_API_LIBRARY_BUILDS names, from the same sources with the same
# settings, before cpack installs their components "lib" and "dev".
foreach(dir IN LISTS CPACK_API_LIBRARY_BUILDS)
  if(dir MATCHES "shared$")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  execute_process(COMMAND "${CPACK_API_CMAKE}" ${CPACK_API_LIBRARY_CONFIGURE} -B "${dir}"
                          -DBUILD_SHARED_LIBS=${shared}
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the library in ${dir} failed")
  endif()
  execute_process(COMMAND "${CPACK_API_CMAKE}" --build "${dir}" --target apisign
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the library in ${dir} failed")
  endif()
endforeach()
