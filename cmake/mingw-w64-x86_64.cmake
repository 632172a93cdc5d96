# Cross-builds Windows x86-64 programs with MinGW-w64 GCC (the -posix thread
# model, which std::thread needs) and runs them under Wine, so that ctest can
# run the .exe tests on this machine.
#
#   cmake -S . -B build/win --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(API_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${API_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${API_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${API_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW sysroot only; programs run during
# the build (Python, Wine) come from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${API_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs the 64-bit loader as /usr/lib/wine/wine64, outside PATH;
# `wine` is the launcher that picks a loader. Either runs a 64-bit .exe.
find_program(API_WINE NAMES wine64 wine PATHS /usr/lib/wine
             DOC "Wine loader that runs the cross-built tests")
if(API_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${API_WINE})
endif()
