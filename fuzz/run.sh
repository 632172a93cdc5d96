#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them.
#
#   fuzz/run.sh TARGET SECONDS [libFuzzer flags...]
#   fuzz/run.sh all SECONDS [libFuzzer flags...]   # every target in turn
#
# TARGET is one of: read_query trim mask sign sign_text verify cmdline
# split_quote.
# The build goes to build/fuzz (FUZZ_BUILD_DIR to change it). Each target
# reads its committed seeds from fuzz/corpus/TARGET and keeps what it finds
# in build/fuzz/corpus/TARGET, so later runs start from there; a failing
# input is saved under build/fuzz/artifacts/TARGET/ and the script exits 1.
# Reproduce one with: build/fuzz/fuzz/fuzz_TARGET ARTIFACT
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
all_targets=(read_query trim mask sign sign_text verify cmdline split_quote)

usage() {
  local IFS='|'
  echo "usage: $0 {all|${all_targets[*]}} SECONDS [libFuzzer flags...]" >&2
  exit 2
}
(($# >= 2)) || usage
which=$1
seconds=$2
shift 2
[[ $seconds =~ ^[0-9]+$ ]] || usage
if [[ $which == all ]]; then
  targets=("${all_targets[@]}")
else
  [[ " ${all_targets[*]} " == *" $which "* ]] || usage
  targets=("$which")
fi

mkdir -p "$build"
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DAPISIGN_BUILD_FUZZERS=ON \
    -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! cmake --build "$build" --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "!! the fuzzers did not build (full log: $build/build.log)"
  exit 1
fi

status=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  log=$build/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
         -print_final_stats=1 -artifact_prefix="$artifacts/")
  [[ -f $here/dict/$t.dict ]] && flags+=(-dict="$here/dict/$t.dict")
  echo "== fuzz_$t for ${seconds}s (log: $log)"
  if "$build/fuzz/fuzz_$t" "${flags[@]}" "$@" "$corpus" "$here/corpus/$t" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    status=1
    echo "!! fuzz_$t failed; the last lines of its log:"
    tail -n 40 "$log"
  fi
done
exit "$status"
