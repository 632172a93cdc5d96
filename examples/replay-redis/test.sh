#!/usr/bin/env bash
# Two verifiers, as two servers behind one load balancer, share one replay
# guard in a real Redis: a query that one accepts, the other refuses as
# kReplayed; when Redis stops answering (frozen, then stopped), both refuse
# fresh queries with kGuardUnavailable. Installs redis-server and
# libhiredis-dev when missing, builds the example in build/replay-redis, runs
# its own redis-server on 127.0.0.1 at a free port in a folder of its own,
# stops all it started, and exits 0 only when every check held. Every wait is
# bounded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/replay-redis

fail() {
  echo "replay-redis: $*" >&2
  exit 1
}

packages=(redis-server libhiredis-dev cmake ninja-build g++ pkgconf)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
fi

mkdir -p "$build"
{ cmake -S "$here" -B "$build" -G Ninja && cmake --build "$build" -j "$(nproc)"; } >"$build.log" 2>&1 ||
  { cat "$build.log" >&2; fail "building the verifier failed"; }
verifier=$build/verifier

tmp=$(mktemp -d)
redis_pid=
verifier_pids=()

# Stops PID (and wakes it first, were it frozen): TERM, then KILL after 5 s.
stop() {
  local pid=$1 i
  kill -CONT "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$? pid
  for pid in "${verifier_pids[@]}" $redis_pid; do stop "$pid"; done
  if ((rc != 0)); then
    for f in "$tmp"/*.err "$tmp"/redis.log; do
      [[ -s $f ]] && { echo "-- $f" >&2; tail -n 20 "$f" >&2; }
    done
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

# A redis-server of this script's own: no persistence, its files in $tmp,
# on a port nothing else holds (tried at random until one is free, and
# known as ours by the process id it reports).
for ((attempt = 0; attempt < 20; attempt++)); do
  port=$((20000 + RANDOM % 40000))
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no \
    --dir "$tmp" --logfile "$tmp/redis.log" --daemonize no &
  redis_pid=$!
  for ((i = 0; i < 50; i++)); do
    kill -0 "$redis_pid" 2>/dev/null || break
    reported=$(timeout 2 redis-cli -h 127.0.0.1 -p "$port" info server 2>/dev/null |
      tr -d '\r' | sed -n 's/^process_id://p') || true
    [[ $reported == "$redis_pid" ]] && break 2
    sleep 0.1
  done
  stop "$redis_pid"
  redis_pid=
done
[[ -n $redis_pid ]] || fail "no redis-server of its own could start on 127.0.0.1"
echo "== redis-server on 127.0.0.1:$port, verifiers A and B against it"

head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$tmp/key"

# Verifiers A and B run side by side, each reading queries from a pipe of
# its own and answering a verdict a line. (Opened read-write here, the
# pipes never block this script.)
for v in A B; do
  mkfifo "$tmp/$v.in" "$tmp/$v.out"
  "$verifier" --redis "127.0.0.1:$port" --key-file "$tmp/key" \
    <"$tmp/$v.in" >"$tmp/$v.out" 2>"$tmp/$v.err" &
  verifier_pids+=($!)
done
exec {a_in}<>"$tmp/A.in" {a_out}<>"$tmp/A.out" {b_in}<>"$tmp/B.in" {b_out}<>"$tmp/B.out"

# expect WHO WANTED QUERY WHAT: WHO (A or B) must answer WANTED to QUERY.
expect() {
  local in out verdict
  if [[ $1 == A ]]; then in=$a_in out=$a_out; else in=$b_in out=$b_out; fi
  printf '%s\n' "$3" >&"$in"
  IFS= read -r -t 10 verdict <&"$out" || fail "$1 gave no verdict within 10 s"
  [[ $verdict == "$2" ]] || fail "$4: $1 says $verdict, not $2"
  echo "$4: $1 says $verdict"
  if [[ $verdict == kGuardUnavailable ]]; then echo "  ($(tail -n 1 "$tmp/$1.err"))"; fi
}

sign() { "$verifier" --key-file "$tmp/key" --sign "$1"; }

q1=$(sign "user=alice&request=1")
[[ $q1 =~ (^|&)token=([0-9a-f]{32})(&|$) ]] || fail "no token in $q1"
token=${BASH_REMATCH[2]}
expect A kValid "$q1" "a fresh query"
expect B kReplayed "$q1" "the same query at the other server"
expect A kReplayed "$q1" "the same query again"
expect B kReplayed "${q1/token=$token/token=${token^^}}" "the same query, its token in capitals"

pttl=$(timeout 5 redis-cli -h 127.0.0.1 -p "$port" pttl "apisign:replay:$token" | tr -d '\r')
((pttl > 0 && pttl <= 300000)) || fail "the claim's time to live is $pttl ms, not within t + 5 min"
echo "the claim on its token lives $pttl ms more (until t + 5 min)"

kill -STOP "$redis_pid"
q2=$(sign "user=alice&request=2")
expect A kGuardUnavailable "$q2" "Redis frozen, a fresh query"
kill -CONT "$redis_pid"

stop "$redis_pid"
redis_pid=
q3=$(sign "user=alice&request=3")
expect B kGuardUnavailable "$q3" "Redis stopped, a fresh query"
expect A kGuardUnavailable "$q3" "the same query at the other server"

# Both verifiers end at the end of their input.
exec {a_in}>&- {b_in}>&-
for pid in "${verifier_pids[@]}"; do
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "a verifier did not end at the end of its input"
  wait "$pid" || fail "a verifier exited with status $?"
done
verifier_pids=()
echo "== the replay guard on Redis: all held"
