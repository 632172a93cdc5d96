#!/usr/bin/env bash
# The whole test suite, from a fresh clone on a fresh Debian machine:
# installs what is missing, then builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev clang-format clang-tidy python3 libgtest-dev libssl-dev unicode-data
          g++-mingw-w64-x86-64-posix wine64 libbenchmark-dev libboost-url1.81-dev
          dpkg-dev groff-base man-db pkgconf lintian devscripts)
# Other Linux architectures, built and tested by scripts/test-cross.sh.
packages+=(g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=$(nproc)

echo "== release build, unit and end-to-end tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== portable kernels only (-DAPISIGN_SIMD=OFF): no AVX code, unit and end-to-end tests"
cmake -S . -B build/nosimd -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPISIGN_BUILD_TESTS=ON -DAPISIGN_SIMD=OFF >/dev/null
cmake --build build/nosimd -j "$jobs"
if objdump -d build/nosimd/api | grep -qE '%[yz]mm'; then
  echo "build/nosimd/api holds AVX code" >&2
  exit 1
fi
ctest --test-dir build/nosimd --output-on-failure -j "$jobs"

echo "== static checks: clang-format and clang-tidy"
mapfile -t sources < <(git ls-files '*.cc' '*.h' | grep -v 'unicode_tables.cc$')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t checked < <(git ls-files 'scripts/api/*.cc' | grep -v 'platform_win.cc$')
clang-tidy -p build/release --quiet "${checked[@]}"

echo "== benchmarks build (run them with the commands in BENCHMARKS.md)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPISIGN_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build, unit and end-to-end tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== fuzzers, 20 seconds each"
bash fuzz/run.sh all 20

echo "== the printable-character table is what its generator makes"
python3 scripts/api/apisign/gen_unicode_tables.py /usr/share/unicode/UnicodeData.txt build/unicode_tables.cc
diff -q scripts/api/apisign/unicode_tables.cc build/unicode_tables.cc

echo "== Windows: api.exe cross-built with MinGW-w64, tested under Wine, packaged"
cmake -S . -B build/win -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DAPISIGN_BUILD_TESTS=ON >/dev/null
cmake --build build/win -j "$jobs"
# Windows' own DLLs only (ADVAPI32 seeds the stack protector's canary).
if x86_64-w64-mingw32-objdump -p build/win/api.exe | grep 'DLL Name' | grep -vqiE 'kernel32|msvcrt|advapi32'; then
  echo "api.exe needs a DLL beyond the system's own" >&2
  exit 1
fi
ctest --test-dir build/win --output-on-failure

echo "== the library as a subproject: a parent with its own api, no build type, asserts on"
bash tests/subproject/run.sh build/subproject

echo "== packages: .deb, .tar.gz, cmake --install and a C++ program against it, api.exe's resources, the ZIP"
bash scripts/check-packages.sh build/release build/win

echo "== the replay guard on Redis: examples/replay-redis/test.sh"
bash examples/replay-redis/test.sh

echo "== arm64 and s390x (big-endian) Linux: cross-built, tested under qemu-user"
bash scripts/test-cross.sh

echo "== arm64 packages: .deb and .tar.gz, run under qemu-aarch64"
API_RUN="qemu-aarch64 -L /usr/aarch64-linux-gnu" API_DEB_ARCH=arm64 \
  bash scripts/check-packages.sh build/arm64
