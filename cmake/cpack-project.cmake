# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE).
#
# The packages date every file with SOURCE_DATE_EPOCH: the environment's if
# set, else the date the build was configured with (reproducible.cmake).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_API_SOURCE_DATE_EPOCH}")
endif()
# A ZIP keeps local times: the same in every time zone.
set(ENV{TZ} UTC0)
