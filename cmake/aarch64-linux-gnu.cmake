# Cross-builds Linux arm64 (aarch64) programs with Debian's cross GCC
# (package g++-aarch64-linux-gnu) and runs them under qemu-user (package
# qemu-user), so that ctest runs the tests on this machine.
#
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(API_CROSS_TRIPLE aarch64-linux-gnu)
set(API_CROSS_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
