# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE).
#
# The packages date every file with SOURCE_DATE_EPOCH: the environment's if
# set, else the date the build was configured with (reproducible.cmake).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_API_SOURCE_DATE_EPOCH}")
endif()
# A ZIP keeps local times: the same in every time zone.
set(ENV{TZ} UTC0)

# The .debs take the library's components too (package.cmake), from its
# static and shared builds, which deb-library-builds.cmake configures and
# builds first. The .tar.gz and the ZIP hold the tool alone.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_API_DEB_PROJECTS}")
  set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-library-builds.cmake)
  # Each component's description starts with its own summary line.
  set(CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_API_TOOL_PROJECT}")
endif()
