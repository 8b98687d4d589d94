#!/usr/bin/env bash
# The count rule against plain builds, in the same alternating rounds: the
# tool, the build without helpers, and builds with 3 and 20 helpers always
# (BODYWELD_FIXED_HELPERS). Rows: 10,000 warm pages on 2, 4 and all
# processors into a new and an existing output, and the 160 MB page; the
# pages with their data out of memory; cold, with the page cache dropped (as
# root); 1,000 pages on the slow share at 0.5, 1 and 2 ms a call, and its
# 50 MB page. Prints figures; not part of the tests.
#
#     bench/rows.sh [NAME=BODYWELD ...]
#
# Each NAME=BODYWELD is timed in the same rounds: an earlier build named
# "before", with its own plain builds as "before-without", "before-3" and
# "before-20", is held against those.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native --target bodyweld slow_fs >/dev/null
cmake --preset single-thread >/dev/null
cmake --build --preset single-thread --target bodyweld >/dev/null
for count in 3 20; do
    cmake --preset native -B "build/fixed-$count" -DBODYWELD_FIXED_HELPERS=$count >/dev/null
    cmake --build "build/fixed-$count" --target bodyweld >/dev/null
done
plain=(3=build/fixed-3/bodyweld 20=build/fixed-20/bodyweld)
python3 bench/sweep.py build/native/bodyweld --without build/single-thread/bodyweld "${plain[@]}" "$@" \
    --processors 2,4,all --rounds 7 --cold-rounds 3
python3 bench/slow_share.py build/native/bodyweld without=build/single-thread/bodyweld "${plain[@]}" "$@" \
    --pages 1000 --rounds 3 --delays-ms 0.5,1,2 --skip-cat --slow-fs build/native/tests/slow_fs
