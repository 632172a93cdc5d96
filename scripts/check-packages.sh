#!/usr/bin/env bash
# Checks what users install, from builds that test.sh has made:
#
#   bash scripts/check-packages.sh LINUX_BUILD [WINDOWS_BUILD]
#
# - the manual page renders without warnings;
# - the .deb (cpack -G DEB): its control fields and files; unpacked with
#   dpkg-deb -x, its api prints the version, signs the example it ships and
#   ends its wait on SIGTERM with status 0, and ldd shows no C++ runtime;
# - the library's .debs, libapisign1 and libapisign-dev: control fields,
#   files, shlibs and ldconfig trigger, Depends as dpkg-shlibdeps says; the
#   shared library's SONAME, modes and exports (apisign:: alone); a C++17
#   program built against the unpacked packages, through CMake (shared and
#   static) and through pkg-config;
# - the .debs as Debian checks them: lintian reports no error and no warning,
#   the packaged api is hardened (PIE, stack protector, FORTIFY_SOURCE,
#   RELRO, BIND_NOW), Depends names the glibc its symbol versions ask for
#   (the floor README states), the copyright file (MIT) and changelog.gz
#   are there and read as Debian's;
# - the .tar.gz (cpack -G TGZ) holds the same tree, with an entry for its top
#   folder and each subfolder, all 755 and owned by root;
# - a <package>.sha256 beside each package, which sha256sum -c accepts;
# - cmake --install gives the GNU layout, and a program of a user's own
#   (examples/consumer) builds against that install and signs the example;
#   libapisign.a holds the library's objects alone, and a shared library of
#   the user's own that links it exports none of its symbols;
# - for a native build also: the same program through pkg-config, with the
#   library taken by add_subdirectory and by FetchContent (from an archive of
#   this tree), and against a shared build configured for the prefix /usr
#   and installed with DESTDIR (its apisign.pc in lib/<multiarch>/pkgconfig);
# - with a Windows build: api.exe's version information and manifest, and
#   the ZIP's flat layout, with LICENSE.txt;
# - for a native build: the same commit built again in another folder (the
#   api target alone, and api.exe with a Windows build) gives the same three
#   .debs, .tar.gz and ZIP, byte for byte, with no SOURCE_DATE_EPOCH set.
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
(cd "$linux" && rm -f api_*.deb libapisign*.deb api-*.tar.gz && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
deb=$(echo "$linux"/api_"$version"_*.deb)
libdeb=$linux/libapisign1_"$version"_"$arch".deb
devdeb=$linux/libapisign-dev_"$version"_"$arch".deb
[[ -f "$libdeb" && -f "$devdeb" ]] || fail "cpack made no libapisign1 or libapisign-dev .deb in $linux"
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

echo "-- .debs as Debian checks them: lintian, hardening, Depends, copyright, changelog"
# Informational tags (I:) may stay: CONTRIBUTING.md says which and why.
lintian_out=$(lintian --no-cfg --fail-on none "$deb" "$libdeb" "$devdeb" 2>/dev/null) || fail "lintian failed"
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
# The licence: MIT, its text in the copyright file.
same "licence in the copyright file" "License: MIT
License: MIT" "$(grep '^License: ' "$root/usr/share/doc/api/copyright")"
grep -q '^ Permission is hereby granted, free of charge' "$root/usr/share/doc/api/copyright" ||
  fail "the copyright file does not hold the MIT licence's text"

echo "-- the library's .debs: libapisign1 and libapisign-dev"
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
libdir=usr/lib/$multiarch
same "libapisign1's fields" "libapisign1 $version $arch libs api" \
  "$(dpkg-deb -f "$libdeb" Package Version Architecture Section Source | cut -d' ' -f2 | xargs)"
same "libapisign-dev's fields" "libapisign-dev $version $arch libdevel api libapisign1 (= $version)" \
  "$(dpkg-deb -f "$devdeb" Package Version Architecture Section Source Depends | cut -d' ' -f2- | xargs)"
same "files of libapisign1" "./$libdir/libapisign.so.1 -> libapisign.so.1.0.1
./$libdir/libapisign.so.1.0.1
./usr/share/doc/libapisign1/changelog.gz
./usr/share/doc/libapisign1/copyright" \
  "$(dpkg-deb -c "$libdeb" | awk '$1 !~ /^d/ {print $6, $7, $8}' | sed 's/ *$//' | LC_ALL=C sort)"
same "files of libapisign-dev" "./usr/include/apisign/export.h
./usr/include/apisign/query.h
./usr/include/apisign/query_values.h
./usr/include/apisign/sign.h
./usr/include/apisign/verify.h
./usr/include/apisign/version.h
./$libdir/cmake/apisign/apisign-shared-targets-release.cmake
./$libdir/cmake/apisign/apisign-shared-targets.cmake
./$libdir/cmake/apisign/apisign-static-targets-release.cmake
./$libdir/cmake/apisign/apisign-static-targets.cmake
./$libdir/cmake/apisign/apisignConfig.cmake
./$libdir/cmake/apisign/apisignConfigVersion.cmake
./$libdir/libapisign.a
./$libdir/libapisign.so -> libapisign.so.1
./$libdir/pkgconfig/apisign.pc
./usr/share/doc/libapisign-dev/README.md
./usr/share/doc/libapisign-dev/changelog.gz
./usr/share/doc/libapisign-dev/copyright" \
  "$(dpkg-deb -c "$devdeb" | awk '$1 !~ /^d/ {print $6, $7, $8}' | sed 's/ *$//' | LC_ALL=C sort)"
checksum "$libdeb"
checksum "$devdeb"
libroot=$scratch/libroot
dpkg-deb -x "$libdeb" "$libroot"
dpkg-deb -x "$devdeb" "$libroot"
dpkg-deb -e "$libdeb" "$scratch/libcontrol"
same "libapisign1's shlibs" "libapisign 1 libapisign1 (>= $version)" "$(cat "$scratch/libcontrol/shlibs")"
same "libapisign1's triggers" "activate-noawait ldconfig" "$(cat "$scratch/libcontrol/triggers")"
[[ ! -e $scratch/libcontrol/postinst && ! -e $scratch/libcontrol/postrm ]] ||
  fail "libapisign1 has maintainer scripts (the trigger runs ldconfig)"
for p in libapisign1 libapisign-dev; do
  cmp -s "$root/usr/share/doc/api/copyright" "$libroot/usr/share/doc/$p/copyright" ||
    fail "$p's copyright file is not the project's"
  same "version in $p's changelog.gz" "$version" \
    "$(zcat "$libroot/usr/share/doc/$p/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
done
so=$libroot/$libdir/libapisign.so.1.0.1
same "SONAME" "libapisign.so.1" "$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
# Hardened as the tool is. Control flow protection is not asked for: every
# shared object links Debian 12's crti.o and crtn.o, which lack the marking,
# although the library's own code has it on x86-64.
hardening-check --nocfprotection "$so" >"$scratch/hardening-so" 2>&1 ||
  fail "hardening-check on the packaged libapisign.so.1.0.1: $(cat "$scratch/hardening-so")"
same "mode of libapisign.so.1.0.1" "-rw-r--r--" "$(dpkg-deb -c "$libdeb" | awk '$6 ~ /so\.1\.0\.1$/ {print $1}')"
# Depends: what dpkg-shlibdeps finds (it needs the target's own libraries,
# so a native build only).
if ((${#run[@]} == 0)); then
  mkdir -p "$scratch/shlibdeps/debian"
  printf 'Source: api\n\nPackage: libapisign1\nArchitecture: any\n' >"$scratch/shlibdeps/debian/control"
  shlibdeps=$(cd "$scratch/shlibdeps" && dpkg-shlibdeps -O -e "$so" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  same "libapisign1's Depends" "$shlibdeps" "$(dpkg-deb -f "$libdeb" Depends)"
fi
[[ $(dpkg-deb -f "$libdeb" Depends) == *"libc6 (>= "*"libstdc++6 (>= "* ]] || fail "libapisign1 does not depend on libc6 and libstdc++6"
# The public API and nothing else is exported: apisign:: names, nothing
# from std:: or the C++ runtime.
exported=$(nm -D --defined-only -C "$so" | cut -d' ' -f3-)  # every kind of symbol
same "exported symbols outside apisign::" "" "$(grep -v -e '^apisign::' -e '^typeinfo for apisign::' \
  -e '^typeinfo name for apisign::' -e '^vtable for apisign::' <<<"$exported" || true)"
same "exported functions" "apisign::DeleteField apisign::Describe apisign::FieldNames apisign::FirstValue apisign::GenSignForURL apisign::HasField apisign::Md5Data apisign::Md5Digest apisign::QueryValues::QueryValues apisign::QueryValues::operator= apisign::QueryValues::size apisign::QueryValues::~QueryValues apisign::ReadQuery apisign::ReplayCache::Claim apisign::ReplayCache::ReplayCache apisign::ReplayCache::~ReplayCache apisign::SetField apisign::Sign apisign::Values apisign::Verify apisign::Version apisign::Wipe apisign::WriteQuery" \
  "$(sed -n 's/^\(apisign::[^([]*\).*/\1/p' <<<"$exported" | LC_ALL=C sort -u | xargs)"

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

echo "-- libapisign.a defines the public API and apisign::detail, nothing else"
# Each strong symbol outside apisign::detail:: is a name the public headers
# declare (apisign::Name or apisign::Class::member).
stray=$(nm -C --defined-only "$linux/libapisign.a" | awk '$2 ~ /^[TDBR]$/' | cut -d' ' -f3- |
  grep -v '^apisign::detail::' | while read -r symbol; do
    name=${symbol%%(*}
    name=${name%%\[*}
    if [[ $name != apisign::* ]] || ! grep -qw -- "${name##*::}" include/apisign/*.h; then
      echo "$symbol"
    fi
  done)
[[ -z $stray ]] || fail "libapisign.a defines names that are not the library's API: $stray"

echo "-- cmake --install, and a program of a user's own against it"
prefix=$scratch/prefix
cmake --install "$linux" --prefix "$prefix" >/dev/null
for f in bin/api share/man/man1/api.1 share/doc/api/README.md share/doc/api/examples/api.txt \
         share/doc/apisign/LICENSE share/doc/apisign/README.md lib/libapisign.a lib/pkgconfig/apisign.pc \
         lib/cmake/apisign/apisignConfig.cmake lib/cmake/apisign/apisign-static-targets.cmake \
         include/apisign/export.h include/apisign/query.h include/apisign/query_values.h \
         include/apisign/sign.h include/apisign/verify.h include/apisign/version.h; do
  [[ -f $prefix/$f ]] || fail "cmake --install gave no $f"
done
same "the prefix's root" "bin include lib share" "$(cd "$prefix" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | xargs)"
cmp -s LICENSE "$prefix/share/doc/apisign/LICENSE" || fail "the installed LICENSE is not the project's"
grep -q '^License: MIT$' "$prefix/lib/pkgconfig/apisign.pc" || fail "apisign.pc names no licence"
grep -q 'SPDX-License-Identifier: MIT' "$prefix/lib/cmake/apisign/apisignConfig.cmake" ||
  fail "apisignConfig.cmake names no licence"
# The archive is the library alone: the query form, the codec, the sort,
# signing, the mask and the wipe; nothing of the tool's command line,
# platform layer, signals or heap tuning.
members=$(ar t "$prefix/lib/libapisign.a" | xargs)
for m in cmdline platform heap main; do
  [[ " $members" != *" $m"* ]] || fail "libapisign.a holds the tool's $m: $members"
done
for m in query.cc.o query_codec.cc.o name_order.cc.o sign.cc.o source.cc.o secret.cc.o \
         verify.cc.o replay_cache.cc.o; do
  [[ " $members " == *" $m "* ]] || fail "libapisign.a lacks $m: $members"
done

signed="channel=0&end_time=1724860799999&start_time=1724774400000&t=1724844092298&token=a0edd87ff699ece6333ad8b69760fbfc"
consumer_output="$version
$signed
$signed
no t: missing field [t]"
# Configures and builds examples/consumer in DIR with the arguments given,
# runs it (with LD_LIBRARY_PATH=LIBS if not empty) and checks what it prints.
consumer() {  # what, dir, libs, cmake arguments...
  local what=$1 dir=$2 libs=$3
  shift 3
  cmake -S examples/consumer -B "$dir" -G Ninja "${cross[@]}" "$@" >"$dir.log" 2>&1 ||
    fail "$what: configuring examples/consumer failed: $(cat "$dir.log")"
  cmake --build "$dir" >>"$dir.log" 2>&1 || fail "$what: building examples/consumer failed: $(cat "$dir.log")"
  same "examples/consumer, $what" "$consumer_output" \
    "$(LD_LIBRARY_PATH=$libs "${run[@]}" "$dir/sign_example")"
}
# A cross toolchain looks for packages in its target's root alone: there the
# package's folder is named outright.
cross=()
[[ -z $toolchain ]] || cross=(--toolchain "$toolchain")
if [[ -z $toolchain ]]; then
  consumer "installed, static (find_package)" "$scratch/consumer" "" -DCMAKE_PREFIX_PATH="$prefix"
else
  consumer "installed, static (find_package)" "$scratch/consumer" "" -Dapisign_DIR="$prefix/lib/cmake/apisign"
fi

# The packages' library, unpacked: find_package takes the shared one by
# default, the static one with APISIGN_SHARED_LIBS=OFF.
pkgdir=$libroot/$libdir/cmake/apisign
consumer "the .debs, shared (find_package)" "$scratch/consumer-debs" "$libroot/$libdir" -Dapisign_DIR="$pkgdir"
if ((${#run[@]} == 0)); then
  [[ $(LD_LIBRARY_PATH=$libroot/$libdir ldd "$scratch/consumer-debs/sign_example") == *"libapisign.so.1 => $libroot/"* ]] ||
    fail "examples/consumer does not use the packaged shared library"
fi
consumer "the .debs, static (find_package)" "$scratch/consumer-debs-static" "" -Dapisign_DIR="$pkgdir" -DAPISIGN_SHARED_LIBS=OFF
readelf -d "$scratch/consumer-debs-static/sign_example" | grep -q 'libapisign' &&
  fail "examples/consumer with APISIGN_SHARED_LIBS=OFF needs the shared library"

if [[ -z $toolchain ]]; then
  # Builds examples/consumer/sign_example.cc with c++ -std=c++17 and
  # pkg-config's flags for PKG_CONFIG_PATH=PCDIR, runs it and checks what it
  # prints.
  pkgconfig_consumer() {  # what, pcdir, libs, pkg-config arguments...
    local what=$1 pcdir=$2 libs=$3 out=$scratch/pc-$RANDOM
    shift 3
    # shellcheck disable=SC2046
    c++ -std=c++17 -o "$out" examples/consumer/sign_example.cc \
      $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs "$@" apisign) ||
      fail "examples/consumer does not build through pkg-config ($what)"
    same "examples/consumer through pkg-config, $what" "$consumer_output" "$(LD_LIBRARY_PATH=$libs "$out")"
  }
  pkgconfig_consumer "installed, static" "$prefix/lib/pkgconfig" "" --static
  pkgconfig_consumer "the .debs" "$libroot/$libdir/pkgconfig" "$libroot/$libdir"
  # The folder pkg-config's -I names, resolved.
  pc_include() {  # pcdir
    local flags
    flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags apisign)
    [[ $flags == -I* ]] || fail "pkg-config --cflags apisign gives no -I: $flags"
    realpath -m "$(xargs <<<"${flags#-I}")"
  }
  same "apisign.pc's include folder, from the .debs" "$libroot/usr/include" "$(pc_include "$libroot/$libdir/pkgconfig")"

  echo "-- the library in a C++ project's own build: add_subdirectory, FetchContent"
  consumer "add_subdirectory" "$scratch/consumer-subdir" "" -DAPISIGN_SOURCE_DIR="$PWD"
  # FetchContent from an archive of this tree (tracked files and new ones,
  # as they are in the working tree), as a release would be downloaded.
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --transform 's#^#api-src/#' -czf "$scratch/api-src.tar.gz"
  consumer "FetchContent" "$scratch/consumer-fetch" "" -DAPISIGN_URL="$scratch/api-src.tar.gz"
  [[ ! -e $scratch/consumer-fetch/CPackConfig.cmake ]] || fail "FetchContent of the library made a CPack configuration"

  echo "-- a shared build for the prefix /usr, installed with DESTDIR: apisign.pc in Debian's layout"
  # The shared library (-DBUILD_SHARED_LIBS=ON) configured for /usr, where
  # GNUInstallDirs gives the multiarch lib/<triplet>; apisign.pc finds its
  # prefix from where it lies, three folders up.
  shared=$scratch/shared
  cmake -S . -B "$shared" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$shared" --target apisign >/dev/null
  destdir=$scratch/destdir
  DESTDIR=$destdir cmake --install "$shared" --component dev >/dev/null
  DESTDIR=$destdir cmake --install "$shared" --component lib >/dev/null
  hostlib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  [[ -f $destdir/$hostlib/libapisign.so.1.0.1 && -L $destdir/$hostlib/libapisign.so.1 && -L $destdir/$hostlib/libapisign.so ]] ||
    fail "no $hostlib/libapisign.so.1.0.1 with its links"
  [[ ! -e $destdir/$hostlib/libapisign.a ]] || fail "the shared build installs a static library too"
  same "apisign.pc's prefix" 'prefix=${pcfiledir}/../../..' "$(grep '^prefix=' "$destdir/$hostlib/pkgconfig/apisign.pc")"
  same "apisign.pc's include folder, from DESTDIR" "$destdir/usr/include" "$(pc_include "$destdir/$hostlib/pkgconfig")"
  pkgconfig_consumer "shared, /usr in DESTDIR" "$destdir/$hostlib/pkgconfig" "$destdir/$hostlib"
  # An absolute LIBDIR and INCLUDEDIR are written as they are.
  cmake -S . -B "$scratch/absolute" -G Ninja -DCMAKE_INSTALL_PREFIX=/opt/apisign \
    -DCMAKE_INSTALL_LIBDIR=/opt/lib64 -DCMAKE_INSTALL_INCLUDEDIR=/opt/include >/dev/null
  same "apisign.pc with an absolute LIBDIR" "prefix=/opt/apisign
libdir=/opt/lib64
includedir=/opt/include" "$(grep -E '^(prefix|libdir|includedir)=' "$scratch/absolute/apisign.pc")"

  # A shared library of the user's own (a plugin) links the static library:
  # it must be position-independent, and the plugin exports none of the
  # library's symbols (they are hidden in a static build).
  cat >"$scratch/plugin.cc" <<'PLUGIN'
#include <apisign/sign.h>
extern "C" int plugin_sign(const char* text) { return apisign::Sign(text).err.empty(); }
PLUGIN
  c++ -std=c++17 -shared -fPIC -o "$scratch/plugin.so" "$scratch/plugin.cc" \
    -I"$prefix/include" -L"$prefix/lib" -Wl,--no-undefined -l:libapisign.a \
    || fail "a shared library of the user's own does not link libapisign.a"
  # (Weak symbols are the plugin's own copies of inline functions.)
  same "the plugin's exported functions" "plugin_sign" \
    "$(nm -D --defined-only "$scratch/plugin.so" | awk '$2 == "T" {print $3}' | xargs)"
fi

if [[ -n "$win" ]]; then
  echo "-- api.exe and the Windows ZIP"
  python3 scripts/check_win_resources.py "$win/api.exe" "$version"
  (cd "$win" && rm -f api-*.zip && cpack >/dev/null)
  zip=$(echo "$win"/api-"$version"-windows-x86_64.zip)
  same "files of the ZIP" "api.exe
api.txt
LICENSE.txt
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
  for p in "$deb" "$libdeb" "$devdeb" "$tgz"; do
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
