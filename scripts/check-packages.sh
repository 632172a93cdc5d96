#!/usr/bin/env bash
# Checks what users install, from builds that test.sh has made:
#
#   bash scripts/check-packages.sh LINUX_BUILD [WINDOWS_BUILD]
#
# - the manual page renders without warnings;
# - the .deb (cpack -G DEB): its control fields and files; unpacked with
#   dpkg-deb -x, its api prints the version, signs the example it ships and
#   ends its wait on SIGTERM with status 0, and ldd shows no C++ runtime;
# - the .deb as Debian checks it: lintian reports no error and no warning,
#   the packaged api is hardened (PIE, stack protector, FORTIFY_SOURCE,
#   RELRO, BIND_NOW), Depends names the glibc its symbol versions ask for
#   (the floor README states), the copyright file and changelog.gz are
#   there and read as Debian's;
# - the .tar.gz (cpack -G TGZ) holds the same tree, with an entry for its top
#   folder and each subfolder, all 755 and owned by root;
# - a <package>.sha256 beside each package, which sha256sum -c accepts;
# - cmake --install gives the GNU layout, and a program of a user's own
#   (examples/consumer) builds against that install and signs the example;
# - with a Windows build: api.exe's version information and manifest, and
#   the ZIP's flat layout;
# - for a native build: the same commit built again in another folder (the
#   api target alone, and api.exe with a Windows build) gives the same .deb,
#   .tar.gz and ZIP, byte for byte, with no SOURCE_DATE_EPOCH set.
#
# For a cross build of Linux, API_RUN names the emulator that runs its
# programs and API_DEB_ARCH the .deb's architecture, e.g.
#   API_RUN="qemu-aarch64 -L /usr/aarch64-linux-gnu" API_DEB_ARCH=arm64 \
#     bash scripts/check-packages.sh build/aarch64
set -euo pipefail
cd "$(dirname "$0")/.."

linux=$(realpath "${1:?usage: check-packages.sh LINUX_BUILD [WINDOWS_BUILD]}")
win=${2:-}
version=1.0.1.240828
read -r -a run <<<"${API_RUN:-}"
arch=${API_DEB_ARCH:-$(dpkg --print-architecture)}
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:FILEPATH=//p' "$linux/CMakeCache.txt")
# Configuring a build folder again with a relative --toolchain keeps it
# relative in the cache; it is relative to the repository's root.
[[ -z $toolchain || $toolchain == /* ]] || toolchain=$PWD/$toolchain
scratch=$PWD/build/check-packages
rm -rf "$scratch"
mkdir -p "$scratch"
# The packages are checked as a plain build makes them: dated by git.
unset SOURCE_DATE_EPOCH

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

# Compares two texts and shows both when they differ.
same() {  # what, expected, actual
  [[ "$2" == "$3" ]] || fail "$1: expected
$2
got
$3"
}

signed_example='read src query string: [start_time=1724774400000&end_time=1724860799999&channel=0&t=1724844092298&secret=******] 
wait to calculate md5: [channel=0&end_time=1724860799999&secret=******&start_time=1724774400000&t=1724844092298] 
end token: [a0edd87ff699ece6333ad8b69760fbfc] 
end dist query string: [channel=0&end_time=1724860799999&start_time=1724774400000&t=1724844092298&token=a0edd87ff699ece6333ad8b69760fbfc] '

# Runs `api ARGS...` in the scratch folder until it has printed the four lines
# of a signed query, then ends its wait with SIGTERM; the lines and the status
# must be those of the example.
sign_and_stop() {
  local out=$scratch/out pid rc=0 i
  (cd "$scratch" && exec "$@" >"$out" 2>"$out.err") &
  pid=$!
  for ((i = 0; i < 600; i++)); do  # a guard against a hang, not a timing
    [[ $(wc -l <"$out") -ge 4 ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  same "output of $*" "$signed_example" "$(cat "$out")"
  same "standard error of $*" "" "$(cat "$out.err")"
  same "status of $* after SIGTERM" 0 "$rc"
}

# The package's .sha256 names it and holds its digest.
checksum() {  # package
  local dir name
  dir=$(dirname "$1") name=$(basename "$1")
  [[ -f "$1.sha256" ]] || fail "no $name.sha256 beside $name"
  same "file named in $name.sha256" "$name" "$(awk '{print $2}' "$1.sha256")"
  (cd "$dir" && sha256sum --check --strict --quiet "$name.sha256") || fail "$name.sha256 does not match"
}

echo "-- manual page"
warnings=$(groff -ww -man -Tutf8 -z doc/api.1 2>&1)
same "groff warnings" "" "$warnings"
MANWIDTH=80 man -l doc/api.1 >/dev/null

echo "-- .deb"
(cd "$linux" && rm -f api_*.deb api-*.tar.gz && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
deb=$(echo "$linux"/api_"$version"_*.deb)
tgz=$(echo "$linux"/api-"$version"-linux-*.tar.gz)
[[ -f "$deb" && -f "$tgz" ]] || fail "cpack made no .deb or no .tar.gz in $linux"
field() { dpkg-deb -f "$deb" "$1"; }
same Package api "$(field Package)"
same Version "$version" "$(field Version)"
same Architecture "$arch" "$(field Architecture)"
same Section utils "$(field Section)"
[[ $(field Maintainer) == *@* ]] || fail "Maintainer has no address"
[[ $(field Description | wc -l) -ge 2 ]] || fail "Description has no long part"
deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
same "files of the .deb" "./usr/bin/api
./usr/share/doc/api/README.md
./usr/share/doc/api/changelog.gz
./usr/share/doc/api/copyright
./usr/share/doc/api/examples/api.txt
./usr/share/man/man1/api.1.gz" "$deb_files"
checksum "$deb"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
api=$root/usr/bin/api
same "api -v" "$version" "$("${run[@]}" "$api" -v)"
sign_and_stop "${run[@]}" "$api" -c "$root/usr/share/doc/api/examples/api.txt"
# ldd runs the target's loader, so a cross build's libraries are read from
# the file instead.
if { if ((${#run[@]})); then readelf -d "$api"; else ldd "$api"; fi; } | grep -E 'libstdc\+\+|libgcc_s'; then
  fail "the packaged api needs the C++ runtime"
fi
zcat "$root/usr/share/man/man1/api.1.gz" | cmp -s - doc/api.1 || fail "the packaged manual page differs"

echo "-- .deb as Debian checks it: lintian, hardening, Depends, copyright, changelog"
# Informational tags (I:) may stay: CONTRIBUTING.md says which and why.
lintian_out=$(lintian --no-cfg --fail-on none "$deb" 2>/dev/null) || fail "lintian failed on $deb"
same "lintian errors and warnings" "" "$(grep -E '^[EW]: ' <<<"$lintian_out" || true)"
# hardening-check: PIE, stack protector, FORTIFY_SOURCE, RELRO, BIND_NOW.
# It reads these from the ELF file, for arm64 as for x86-64 (its look for
# stack clash protection disassembles, which fails for arm64 and counts as
# unknown, not as a failure). Control flow protection is not asked for:
# Debian's static libstdc++ is built without it, so the program cannot
# carry the marking, although its own code has it on x86-64.
hardening-check --nocfprotection "$api" >"$scratch/hardening" 2>&1 ||
  fail "hardening-check on the packaged api: $(cat "$scratch/hardening")"
# Depends: the newest GLIBC_x.y among the program's symbol versions.
glibc=$(readelf --version-info --wide "$api" | grep -o 'Name: GLIBC_[0-9.]*' | cut -d_ -f2 | sort -V | tail -n 1)
[[ -n $glibc ]] || fail "the packaged api asks for no GLIBC_ symbol version"
same Depends "libc6 (>= $glibc)" "$(field Depends)"
grep -q "glibc $glibc or later" README.md || fail "README.md does not state glibc $glibc as the .tar.gz's floor"
same "first line of the copyright file" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$(head -n 1 "$root/usr/share/doc/api/copyright")"
grep -q '^License: ' "$root/usr/share/doc/api/copyright" || fail "the copyright file has no License field"
same "version in changelog.gz" "$version" \
  "$(zcat "$root/usr/share/doc/api/changelog.gz" | dpkg-parsechangelog -l - -S Version)"

echo "-- .tar.gz"
# The same tree without /usr, under one top folder, the manual page as it is
# and the changelog as CHANGELOG.md.
tgz_files=$(tar -tzf "$tgz" | grep -v '/$' | cut -d/ -f2- | sort)
same "files of the .tar.gz" \
  "$(sed -e 's#^\./usr/##' -e 's#\.gz$##' -e 's#/changelog$#/CHANGELOG.md#' <<<"$deb_files" | sort)" "$tgz_files"
# Its first entry is the top folder; every folder has an entry of its own;
# folders are 755 and everything belongs to root.
top=$(basename "$tgz" .tar.gz)/
same "first entry of the .tar.gz" "$top" "$(tar -tzf "$tgz" | head -n 1)"
folders=$(tar -tzf "$tgz" | grep '/$' | sort)
parents=$(tar -tzf "$tgz" | sed -n "s#^\($top.*/\)[^/]\+/\?\$#\1#p" | sort -u)
same "folders of the .tar.gz that have no entry" "" "$(comm -13 <(echo "$folders") <(echo "$parents"))"
same "modes of the .tar.gz's folders" "drwxr-xr-x" "$(tar -tvzf "$tgz" | awk '$1 ~ /^d/ {print $1}' | sort -u)"
same "owners in the .tar.gz" "root/root" "$(tar -tvzf "$tgz" | awk '{print $2}' | sort -u)"
checksum "$tgz"

echo "-- cmake --install, and a program of a user's own against it"
prefix=$scratch/prefix
cmake --install "$linux" --prefix "$prefix" >/dev/null
for f in bin/api share/man/man1/api.1 share/doc/api/README.md share/doc/api/examples/api.txt \
         include/api/export.h include/api/query.h include/api/query_values.h include/api/sign.h include/api/version.h; do
  [[ -f $prefix/$f ]] || fail "cmake --install gave no $f"
done
same "the prefix's root" "bin include lib share" "$(cd "$prefix" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | xargs)"
# A cross toolchain looks for packages in its target's root alone: there the
# package's folder is named outright.
cross=()
[[ -z $toolchain ]] || cross=(--toolchain "$toolchain" -Dapi_DIR="$prefix/lib/cmake/api")
cmake -S examples/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${cross[@]}" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
signed="channel=0&end_time=1724860799999&start_time=1724774400000&t=1724844092298&token=a0edd87ff699ece6333ad8b69760fbfc"
same "examples/consumer (C++17)" "$version
$signed
$signed" "$("${run[@]}" "$scratch/consumer/sign_example")"
if [[ -z $toolchain ]]; then
  # The same program built through pkg-config.
  c++ -std=c++17 -o "$scratch/sign_example_pc" examples/consumer/sign_example.cc \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs --static api) \
    || fail "examples/consumer does not build through pkg-config"
  same "examples/consumer through pkg-config" "$version
$signed
$signed" "$("$scratch/sign_example_pc")"
  # The shared library (-DBUILD_SHARED_LIBS=ON): its name and SONAME, and
  # the same program against it, through CMake and through pkg-config.
  shared=$scratch/shared
  cmake -S . -B "$shared" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON >/dev/null
  cmake --build "$shared" --target apisign >/dev/null
  cmake --install "$shared" --prefix "$shared/prefix" --component dev >/dev/null
  so=$shared/prefix/lib/libapisign.so.1.0.1
  [[ -f $so && -L $shared/prefix/lib/libapisign.so.1 ]] || fail "no libapisign.so.1.0.1 with its links"
  same "SONAME" "libapisign.so.1" "$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
  [[ ! -e $shared/prefix/lib/libapisign.a ]] || fail "the shared build installs a static library too"
  cmake -S examples/consumer -B "$shared/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$shared/prefix" >/dev/null
  cmake --build "$shared/consumer" >/dev/null
  [[ $(ldd "$shared/consumer/sign_example") == *"libapisign.so.1 => $shared/prefix/"* ]] \
    || fail "examples/consumer does not use the shared library"
  same "examples/consumer against the shared library" "$version
$signed
$signed" "$("$shared/consumer/sign_example")"
  c++ -std=c++17 -o "$shared/sign_example_pc" examples/consumer/sign_example.cc \
    $(PKG_CONFIG_PATH="$shared/prefix/lib/pkgconfig" pkg-config --cflags --libs api) \
    || fail "examples/consumer does not build through pkg-config against the shared library"
  same "examples/consumer through pkg-config, shared" "$version
$signed
$signed" "$(LD_LIBRARY_PATH="$shared/prefix/lib" "$shared/sign_example_pc")"
  # The public API and nothing else is exported.
  exported=$(nm -D --defined-only -C "$so" | sed -n 's/^[0-9a-f]* [TWV] \(apisign::[^([]*\).*/\1/p' \
    | LC_ALL=C sort -u | xargs)
  same "exported functions" "apisign::DeleteField apisign::FieldNames apisign::FirstValue apisign::GenSignForURL apisign::Md5Data apisign::Md5Digest apisign::QueryValues::QueryValues apisign::QueryValues::operator= apisign::QueryValues::size apisign::QueryValues::~QueryValues apisign::ReadQuery apisign::SetField apisign::Sign apisign::WriteQuery" "$exported"
  # A shared library of the user's own (a plugin) links the static library:
  # it must be position-independent.
  cat >"$scratch/plugin.cc" <<'PLUGIN'
#include <api/sign.h>
extern "C" int plugin_sign(const char* text) { return apisign::Sign(text).err.empty(); }
PLUGIN
  c++ -std=c++17 -shared -fPIC -o "$scratch/plugin.so" "$scratch/plugin.cc" \
    -I"$prefix/include" -L"$prefix/lib" -Wl,--no-undefined -lapisign \
    || fail "a shared library of the user's own does not link libapisign.a"
fi

if [[ -n "$win" ]]; then
  echo "-- api.exe and the Windows ZIP"
  python3 scripts/check_win_resources.py "$win/api.exe" "$version"
  (cd "$win" && rm -f api-*.zip && cpack >/dev/null)
  zip=$(echo "$win"/api-"$version"-windows-x86_64.zip)
  same "files of the ZIP" "api.exe
api.txt
README.md" "$(python3 -c 'import sys, zipfile
for n in sorted(zipfile.ZipFile(sys.argv[1]).namelist(), key=str.lower):
    if not n.endswith("/"): print(n.split("/", 1)[1])' "$zip")"
  checksum "$zip"
  same "api.exe's link time stamp" "00000000" "$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", d, 0x3C)[0]
print("%08x" % struct.unpack_from("<I", d, pe + 8)[0])' "$win/api.exe")"
fi

if ((${#run[@]} == 0)); then
  echo "-- reproducible: the same commit built again in another folder gives the same packages"
  # A second checkout of this commit (with the working tree's changes to
  # tracked files, if any), and in it only what the packages hold.
  again=$scratch/again
  if git rev-parse --verify -q HEAD >/dev/null; then
    git clone --quiet --shared --no-checkout . "$again/src"
    git -C "$again/src" checkout --quiet --detach "$(git rev-parse HEAD)"
    git diff HEAD --binary >"$again/changes"
    [[ ! -s "$again/changes" ]] || git -C "$again/src" apply --binary "$again/changes"
  else
    mkdir -p "$again/src"
    tar --exclude=./build -cf - . | tar -xf - -C "$again/src"
  fi
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$linux/CMakeCache.txt")
  cmake -S "$again/src" -B "$again/linux" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
  cmake --build "$again/linux" --target api >/dev/null
  (cd "$again/linux" && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
  for p in "$deb" "$tgz"; do
    cmp "$p" "$again/linux/$(basename "$p")" || fail "$(basename "$p") differs when built in another folder"
  done
  if [[ -n "$win" ]]; then
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$win/CMakeCache.txt")
    cmake -S "$again/src" -B "$again/win" -G Ninja --toolchain "$again/src/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
    cmake --build "$again/win" --target api >/dev/null
    (cd "$again/win" && cpack >/dev/null)
    cmp "$zip" "$again/win/$(basename "$zip")" || fail "$(basename "$zip") differs when built in another folder"
  fi
fi
echo "packages: all checks passed"
