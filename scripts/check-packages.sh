#!/usr/bin/env bash
# Checks what users install, from builds that test.sh has made:
#
#   bash scripts/check-packages.sh LINUX_BUILD [WINDOWS_BUILD]
#
# - the manual page renders without warnings;
# - the .deb (cpack -G DEB): its control fields and files; unpacked with
#   dpkg-deb -x, its api prints the version, signs the example it ships and
#   ends its wait on SIGTERM with status 0, and ldd shows no C++ runtime;
# - the .tar.gz (cpack -G TGZ) holds the same tree;
# - cmake --install gives the GNU layout, and a program of a user's own
#   (examples/consumer) builds against that install and signs the example;
# - with a Windows build: api.exe's version information and manifest, and
#   the ZIP's flat layout.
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
scratch=$PWD/build/check-packages
rm -rf "$scratch"
mkdir -p "$scratch"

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
./usr/share/doc/api/examples/api.txt
./usr/share/man/man1/api.1.gz" "$deb_files"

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

echo "-- .tar.gz"
# The same tree without /usr, under one top folder, the manual page as it is.
tgz_files=$(tar -tzf "$tgz" | grep -v '/$' | cut -d/ -f2- | sort)
same "files of the .tar.gz" "$(sed -e 's#^\./usr/##' -e 's#\.gz$##' <<<"$deb_files")" "$tgz_files"

echo "-- cmake --install, and a program of a user's own against it"
prefix=$scratch/prefix
cmake --install "$linux" --prefix "$prefix" >/dev/null
for f in bin/api share/man/man1/api.1 share/doc/api/README.md share/doc/api/examples/api.txt \
         include/api/query.h include/api/query_values.h include/api/sign.h; do
  [[ -f $prefix/$f ]] || fail "cmake --install gave no $f"
done
same "the prefix's root" "bin include lib share" "$(cd "$prefix" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | xargs)"
# A cross toolchain looks for packages in its target's root alone: there the
# package's folder is named outright.
cross=()
[[ -z $toolchain ]] || cross=(--toolchain "$toolchain" -Dapi_DIR="$prefix/lib/cmake/api")
cmake -S examples/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${cross[@]}" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
same "examples/consumer" \
  "channel=0&end_time=1724860799999&start_time=1724774400000&t=1724844092298&token=a0edd87ff699ece6333ad8b69760fbfc" \
  "$("${run[@]}" "$scratch/consumer/sign_example")"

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
fi
echo "packages: all checks passed"
