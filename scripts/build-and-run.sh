#!/usr/bin/env bash
# Builds the tool and runs it on the example query file. It then waits for
# Ctrl+C, as it does for a user.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in cmake g++ make; do
  if ! command -v "$p" >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq cmake g++ make >/dev/null
    break
  fi
done
cmake -S . -B build/plain >/dev/null
cmake --build build/plain --target api -j "$(nproc)" >/dev/null
cd examples && exec ../build/plain/api
