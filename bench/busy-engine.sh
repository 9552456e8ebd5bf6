#!/usr/bin/env bash
# The inspection benchmarks on one engine that holds another tenant's 1000
# containers, filled once by the first program and reused by the next:
#   scripts/with-test-engine bench/busy-engine.sh PREVIOUS_KESTROLANE [rounds]
# PREVIOUS_KESTROLANE is an earlier build's program, timed beside this one
# ("" for none). Pinned to two cores (KL_BENCH_CORES, default 4,5). Run it
# by hand: it is no test, and takes minutes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KL_BUILD_DIR:-$top/build}
[ $# -ge 1 ] || { echo "usage: $0 PREVIOUS_KESTROLANE [rounds]" >&2; exit 2; }
[ -n "${DOCKER_HOST:-}" ] || { echo "busy-engine: run it under scripts/with-test-engine" >&2; exit 1; }
previous=$1
rounds=${2:-7}
cores=${KL_BENCH_CORES:-4,5}
bin=$build/bin/bench_home_reads
[ -x "$bin" ] || bin=$build/bench/bench_home_reads
status=0
KL_PREVIOUS=$previous taskset -c "$cores" "$bin" "$rounds" || status=1
# The same engine, its other tenant already there: the request counts and
# times of the existing inspection and snapshot benchmarks beside it.
for extra in bench_snapshot bench_inspections; do
  b=$build/bin/$extra; [ -x "$b" ] || b=$build/bench/$extra
  [ -x "$b" ] && { echo; taskset -c "$cores" "$b" "$rounds" || status=1; }
done
exit $status
