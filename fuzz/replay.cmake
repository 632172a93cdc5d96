# Replay programs: every fuzz target (fuzz_NAME.cc) linked with replay.cc
# instead of libFuzzer, built by whatever compiler this build uses, and a
# test that runs it on the committed corpus fuzz/corpus/NAME. A cross build
# for a big-endian machine turns this on, so that the kernels' big-endian
# branches meet the same inputs and the same plain references as the
# little-endian ones do under the fuzzers. New targets are picked up as they
# come; a target whose reference library the target machine lacks is left
# out with a note.
file(GLOB API_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cc)

# FuzzedDataProvider.h is header-only C++ that ships with Clang. It is
# copied alone, so that GCC never sees Clang's own copies of the C headers
# that sit beside it.
file(GLOB API_FUZZED_DATA_PROVIDER
     /usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h)
set(API_REPLAY_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/replay-include)
if(API_FUZZED_DATA_PROVIDER)
  list(GET API_FUZZED_DATA_PROVIDER -1 API_FUZZED_DATA_PROVIDER)
  configure_file(${API_FUZZED_DATA_PROVIDER}
                 ${API_REPLAY_INCLUDE}/fuzzer/FuzzedDataProvider.h COPYONLY)
endif()
find_package(OpenSSL QUIET)

foreach(source ${API_FUZZ_TARGET_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${name})
  set(corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  file(READ ${source} text)
  set(missing "")
  if(NOT IS_DIRECTORY ${corpus})
    set(missing "a committed corpus")
  elseif(text MATCHES "#include <openssl/" AND NOT OpenSSL_FOUND)
    set(missing "OpenSSL for ${CMAKE_SYSTEM_PROCESSOR}")
  elseif(text MATCHES "FuzzedDataProvider.h" AND NOT API_FUZZED_DATA_PROVIDER)
    set(missing "FuzzedDataProvider.h (package libclang-common-14-dev)")
  endif()
  if(missing)
    message(STATUS "fuzz replay: ${name} left out, it needs ${missing}")
    continue()
  endif()
  add_executable(replay_${name} ${source} ${CMAKE_CURRENT_LIST_DIR}/replay.cc)
  target_include_directories(replay_${name} PRIVATE ${API_REPLAY_INCLUDE})
  target_link_libraries(replay_${name} PRIVATE apisign_tool_objects apisign_objects apisign_test_support)
  if(OpenSSL_FOUND)
    target_link_libraries(replay_${name} PRIVATE OpenSSL::Crypto)
  endif()
  add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${corpus})
endforeach()
