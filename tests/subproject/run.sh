#!/usr/bin/env bash
# Builds tests/subproject's parent project with the library taken in by
# add_subdirectory and by FetchContent, and runs its two programs: its own
# api (asserts on) and one that signs with the library.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:-$root/build/subproject}")
rm -rf "$out"
mkdir -p "$out"

# The sources as a release archive holds them: the tracked files.
git -C "$root" ls-files -z | tar -C "$root" --null -T - -czf "$out/apisign-src.tar.gz"

want='a=1&t=1724844092298&token='
for way in add_subdirectory FetchContent; do
  if [ "$way" = add_subdirectory ]; then
    arg=-DAPISIGN_SOURCE_DIR=$root
  else
    arg=-DAPISIGN_URL=$out/apisign-src.tar.gz
  fi
  echo "-- the library by $way"
  cmake -S "$root/tests/subproject" -B "$out/$way" -G Ninja "$arg" >"$out/$way.log" 2>&1 ||
    { cat "$out/$way.log"; exit 1; }
  grep -q "The parent's build is as it was" "$out/$way.log"
  cmake --build "$out/$way" >>"$out/$way.log" 2>&1 || { cat "$out/$way.log"; exit 1; }
  "$out/$way/api"
  signed=$("$out/$way/parent_sign")
  case "$signed" in
    "$want"[0-9a-f]*) echo "signed: $signed" ;;
    *) echo "unexpected: $signed" >&2; exit 1 ;;
  esac
  # Only the library was built: no tool, no tests.
  if find "$out/$way/apisign" "$out/$way/_deps" -name 'unit_tests' -o -name 'api' -type f 2>/dev/null | grep -q .; then
    echo "the library's build made the tool or its tests" >&2
    exit 1
  fi
done
echo "subproject: 2 passed, 0 failed"
