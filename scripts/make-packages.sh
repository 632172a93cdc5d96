#!/usr/bin/env bash
# Makes every package from a clone, each with its <package>.sha256, and
# gathers them in build/packages/:
#   api_1.0.1.240828_<arch>.deb, libapisign1_1.0.1.240828_<arch>.deb and
#   libapisign-dev_1.0.1.240828_<arch>.deb, api-1.0.1.240828-linux-<cpu>.tar.gz
#   for this machine's Linux, and api-1.0.1.240828-windows-x86_64.zip where
#   MinGW-w64 is installed (package g++-mingw-w64-x86-64-posix).
# The builds are in build/packages/linux and build/packages/windows; a
# second run builds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for tool in cmake:cmake g++:g++ make:make dpkg-architecture:dpkg-dev; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if ((${#missing[@]})); then
  echo "== installing ${missing[*]} (apt-get)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
out=build/packages
mkdir -p "$out"
jobs=$(nproc)

echo "== Linux: building the tool and the library in $out/linux"
cmake -S . -B "$out/linux" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out/linux" -j "$jobs"
echo "== Linux: the .debs (the library built again, static and shared, for /usr) and the .tar.gz"
(cd "$out/linux" && rm -f ./*.deb ./*.deb.sha256 ./*.tar.gz ./*.tar.gz.sha256 && cpack >/dev/null)
cp "$out"/linux/*.deb "$out"/linux/*.deb.sha256 "$out"/linux/*.tar.gz "$out"/linux/*.tar.gz.sha256 "$out"/

if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "== Windows: building api.exe with MinGW-w64 in $out/windows"
  cmake -S . -B "$out/windows" "${generator[@]}" --toolchain cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$out/windows" -j "$jobs"
  echo "== Windows: the ZIP"
  (cd "$out/windows" && rm -f ./*.zip ./*.zip.sha256 && cpack >/dev/null)
  cp "$out"/windows/*.zip "$out"/windows/*.zip.sha256 "$out"/
else
  echo "== Windows: skipped, no MinGW-w64 (apt-get install g++-mingw-w64-x86-64-posix)"
fi

echo "== the packages, in $out/:"
(cd "$out" && ls -1 ./*.deb ./*.tar.gz ./*.zip 2>/dev/null | sed 's#^\./#  #')
