# What the Linux cross toolchain files share; they set API_CROSS_TRIPLE (the
# GNU triple of Debian's cross GCC), API_CROSS_QEMU (the qemu-user program)
# and CMAKE_SYSTEM_PROCESSOR, then include this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${API_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${API_CROSS_TRIPLE}-g++)

# Headers and libraries come from the target's sysroot only; programs run
# during the build (Python, QEMU) come from this machine. The compiler finds
# the sysroot by itself: CMAKE_SYSROOT (--sysroot) would send Debian's cross
# GCC to <sysroot>/usr/include, where nothing is.
set(API_CROSS_SYSROOT /usr/${API_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${API_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user runs the target's programs; -L points it at the sysroot for the
# dynamic loader and the C and C++ runtimes.
find_program(API_QEMU ${API_CROSS_QEMU} DOC "qemu-user program that runs the cross-built tests")
if(API_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${API_QEMU} -L ${API_CROSS_SYSROOT})
endif()
