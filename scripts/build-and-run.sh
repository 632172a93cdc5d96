#!/usr/bin/env bash
# Builds the tool and runs it on the example query file. It then waits for
# Ctrl+C, as it does for a user. Each step says what it does; the build
# shows its progress (a minute or two the first time, on two cores).
set -euo pipefail
cd "$(dirname "$0")/.."
for p in cmake g++ make; do
  if ! command -v "$p" >/dev/null; then
    echo "== installing cmake, g++ and make (apt-get)"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq cmake g++ make >/dev/null
    break
  fi
done
echo "== configuring the build in build/plain"
cmake -S . -B build/plain >/dev/null
echo "== building build/plain/api (a minute or two the first time)"
cmake --build build/plain --target api -j "$(nproc)"
echo "== running api in examples/, on examples/api.txt; stop it with Ctrl+C"
cd examples && exec ../build/plain/api
