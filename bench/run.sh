#!/usr/bin/env bash
# Builds the release binary and runs the benchmark; not part of the tests.
# Needs about 4 GB of room in the temporary folder (TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native --target bodyweld >/dev/null
c++ -O2 -I tests -o build/native/fgets_loop bench/fgets_loop.cpp
exec python3 bench/bench.py build/native/bodyweld --fgets-loop build/native/fgets_loop "$@"
