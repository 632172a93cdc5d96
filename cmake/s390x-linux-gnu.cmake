# Cross-builds Linux s390x programs, the big-endian target, with Debian's
# cross GCC (package g++-s390x-linux-gnu) and runs them under qemu-user
# (package qemu-user), so that ctest runs the tests on this machine.
#
#   cmake -S . -B build/s390x --toolchain cmake/s390x-linux-gnu.cmake
set(API_CROSS_TRIPLE s390x-linux-gnu)
set(API_CROSS_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
