# Hardening of the tool and its library, on by default (APISIGN_HARDENING):
#
#   -fstack-protector-strong              stack canaries (on Windows from
#                                         libssp, linked statically)
#   -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 checked string and memory calls, in
#                                         optimised builds only (it needs -O);
#                                         undefined first so that a toolchain
#                                         that defines it already gives no
#                                         redefinition warning
#   -fstack-clash-protection              Linux, where the compiler has it
#   -fcf-protection                       Linux x86-64, where the compiler has it
#   PIE                                   position-independent executable
#                                         (Linux; Windows programs have
#                                         DYNAMIC_BASE and HIGH_ENTROPY_VA
#                                         from the linker's defaults)
#   -Wl,-z,relro,-z,now                   read-only relocations, bound at start
#
# apisign_harden(TARGET) applies them to one target of this build, privately:
# a program that links the installed library gets none of them forced on it.
# The sanitizer and fuzzer builds go without: their runtimes replace the
# checked calls and manage the stack themselves.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(APISIGN_HARDENING "Build the tool with stack protector, FORTIFY_SOURCE, PIE, RELRO and BIND_NOW" ON)
if(APISIGN_SANITIZE OR APISIGN_BUILD_FUZZERS)
  set(APISIGN_HARDENING OFF)
endif()

set(API_HARDENING_COMPILE "")
set(API_HARDENING_LINK "")
if(APISIGN_HARDENING AND NOT MSVC)
  check_cxx_compiler_flag(-fstack-protector-strong APISIGN_HAVE_STACK_PROTECTOR)
  if(APISIGN_HAVE_STACK_PROTECTOR)
    list(APPEND API_HARDENING_COMPILE -fstack-protector-strong)
    # The driver links what the canaries need (libssp on Windows); -static
    # on Windows keeps it inside api.exe.
    list(APPEND API_HARDENING_LINK -fstack-protector-strong)
  endif()
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  list(APPEND API_HARDENING_COMPILE $<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
  if(NOT WIN32)
    check_cxx_compiler_flag(-fstack-clash-protection APISIGN_HAVE_STACK_CLASH_PROTECTION)
    if(APISIGN_HAVE_STACK_CLASH_PROTECTION)
      list(APPEND API_HARDENING_COMPILE -fstack-clash-protection)
    endif()
  endif()
  if(NOT WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    check_cxx_compiler_flag(-fcf-protection APISIGN_HAVE_CF_PROTECTION)
    if(APISIGN_HAVE_CF_PROTECTION)
      list(APPEND API_HARDENING_COMPILE -fcf-protection)
    endif()
  endif()
  if(NOT WIN32 AND NOT APPLE)
    check_linker_flag(CXX "LINKER:-z,relro,-z,now" APISIGN_HAVE_RELRO_NOW)
    if(APISIGN_HAVE_RELRO_NOW)
      list(APPEND API_HARDENING_LINK "LINKER:-z,relro,-z,now")
    endif()
  endif()
  if(NOT WIN32)  # Windows programs are relocatable anyway (DYNAMIC_BASE)
    check_pie_supported(LANGUAGES CXX OUTPUT_VARIABLE API_PIE_MESSAGE)
  endif()
endif()

function(apisign_harden target)
  if(NOT APISIGN_HARDENING)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${API_HARDENING_COMPILE})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE ${API_HARDENING_LINK})
  elseif(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${API_HARDENING_LINK})
    if(CMAKE_CXX_LINK_PIE_SUPPORTED)
      set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)  # -fPIE, -pie
    endif()
  endif()
  if(WIN32 AND APISIGN_HAVE_STACK_PROTECTOR AND NOT type STREQUAL "EXECUTABLE")
    # MinGW's C runtime has no __stack_chk_fail nor checked calls: whatever
    # links the library (the tool, the tests, a user's program) needs libssp.
    target_link_options(${target} INTERFACE -fstack-protector-strong)
  endif()
endfunction()
