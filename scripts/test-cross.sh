#!/usr/bin/env bash
# The tool for other Linux architectures: cross-built with Debian's cross GCC
# for arm64 (aarch64) and for s390x, the big-endian one, and tested there
# under qemu-user: the unit tests, the end-to-end suites, and on s390x the
# fuzz targets' checks replayed on their committed corpora. scripts/test.sh
# installs the packages (g++-aarch64-linux-gnu, g++-s390x-linux-gnu,
# qemu-user) and calls this; it runs alone as well:
#
#   bash scripts/test-cross.sh [aarch64|s390x]...   # both when none is named
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
arches=("$@")
((${#arches[@]})) || arches=(aarch64 s390x)

for arch in "${arches[@]}"; do
  case $arch in
    aarch64) build=build/arm64 machine=AArch64 ;;
    s390x) build=build/s390x machine=S/390 ;;
    *) echo "usage: $0 [aarch64|s390x]..." >&2; exit 2 ;;
  esac
  echo "== $arch Linux: cross-built, tested under qemu-$arch"
  cmake -S . -B "$build" -G Ninja --toolchain "cmake/$arch-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DAPISIGN_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  if ! readelf -h "$build/api" | grep -q "Machine:.*$machine"; then
    echo "$build/api is not a program for $arch" >&2
    exit 1
  fi
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
done
