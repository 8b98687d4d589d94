#!/usr/bin/env bash
# Builds the release binaries and runs the benchmark; not part of the tests.
# Where the MinGW-w64 cross compiler and wine are installed, it also times
# the Windows build under wine. Then it times the native build again, pinned
# to two processors, as on a small machine, and sweeps the processor counts
# (bench/sweep.py; cold too, as root). Needs about 4 GB of room in the
# temporary folder (TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native --target bodyweld >/dev/null
cmake --preset single-thread >/dev/null
cmake --build --preset single-thread --target bodyweld >/dev/null
c++ -O2 -I tests -o build/native/fgets_loop bench/fgets_loop.cpp
windows=()
if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    cmake --preset win32 >/dev/null
    cmake --build --preset win32 --target bodyweld >/dev/null
    cmake --preset win32-single-thread >/dev/null
    cmake --build --preset win32-single-thread --target bodyweld >/dev/null
    i686-w64-mingw32-g++-posix -O2 -static -o build/win32/binary_copy.exe bench/binary_copy.cpp
    i686-w64-mingw32-g++-posix -O2 -static -o build/win32/page_loop.exe bench/page_loop.cpp
    windows=(--windows build/win32/bodyweld.exe build/win32/binary_copy.exe build/win32/page_loop.exe
             --windows-before build/win32-single-thread/bodyweld.exe)
fi
# "before" is the build without read-ahead helpers, natively and under wine.
python3 bench/bench.py build/native/bodyweld --before build/single-thread/bodyweld \
    --fgets-loop build/native/fgets_loop "${windows[@]}" "$@"
if command -v taskset >/dev/null && (($(nproc) >= 2)); then
    echo
    echo "== pinned to 2 processors (taskset -c 0,1)"
    taskset -c 0,1 python3 bench/bench.py build/native/bodyweld --before build/single-thread/bodyweld \
        --skip-memory "$@"
fi
if command -v taskset >/dev/null; then
    echo
    python3 bench/sweep.py build/native/bodyweld --without build/single-thread/bodyweld
fi
