# Reproducible builds: one commit built in any folder, at any time, gives the
# same bytes in the tool and in its packages.
#
# - The date: SOURCE_DATE_EPOCH from the environment if set, else the time of
#   the last commit (git log -1 --format=%ct), else, outside git, the date of
#   the version, 2024-08-28. It goes into API_SOURCE_DATE_EPOCH and, through
#   CPackConfig.cmake, to cpack (see package.cmake), which dates every file in
#   the packages with it. A new commit configures again, so the date follows.
# - No build folder in the objects of optimised builds: __FILE__ and debug
#   information name the sources relative to the source and build folders.
# - api.exe: no link time stamp in its PE header (it is 0).

set(API_VERSION_EPOCH 1724803200)  # 2024-08-28T00:00:00Z
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(API_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(API_SOURCE_DATE_EPOCH ${API_VERSION_EPOCH})
  # Only the packages and api.exe carry the date, and only a top-level
  # build makes them: a parent's build is not asked for git.
  if(PROJECT_IS_TOP_LEVEL)
    find_package(Git QUIET)
  endif()
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(API_SOURCE_DATE_EPOCH ${commit_time})
      # HEAD's log grows with every commit and checkout.
      if(EXISTS "${git_dir}/logs/HEAD")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
      endif()
    endif()
  endif()
endif()
if(NOT API_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${API_SOURCE_DATE_EPOCH}")
endif()

# Only where packages come from: Debug, sanitizer and fuzzer builds keep the
# full paths that debuggers and symbolizers find the sources by.
if(NOT MSVC AND NOT APISIGN_SANITIZE AND NOT APISIGN_BUILD_FUZZERS)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-ffile-prefix-map=a=b APISIGN_HAVE_FILE_PREFIX_MAP)
  if(APISIGN_HAVE_FILE_PREFIX_MAP)
    # The build folder may lie inside the source folder: the last map that
    # matches wins, so it comes second.
    set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    add_compile_options($<${optimised}:-ffile-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}/=>
                        $<${optimised}:-ffile-prefix-map=${CMAKE_CURRENT_BINARY_DIR}/=>)
  endif()
endif()
if(MINGW)
  add_link_options(LINKER:--no-insert-timestamp)
endif()
