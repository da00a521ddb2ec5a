#!/usr/bin/env bash
# Profiles one case of the benchmark suite: the system calls of every process
# of the run (strace -c -f), or the software counters of perf stat (this VM
# offers no hardware counters: `perf stat -e instructions true` says
# "not supported").
#
#   scripts/profile.sh CASE [IMPL] [strace|perf]    e.g. scripts/profile.sh posts_256 ours strace
# CASE is an ID of `build/bench/bin/veltrosa-bench --list`; IMPL is ours (the
# default), raw, raw_batched, zmq or sdbus. One quick round of that one run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

if [ $# -lt 1 ]; then
    sed -n '2,10p' "$0" >&2
    exit 2
fi
case_id=$1
impl=${2:-ours}
tool=${3:-strace}

case "$tool" in
strace) ensure_packages "${VELTROSA_BUILD_PACKAGES[@]}" "${VELTROSA_BENCH_PACKAGES[@]}" strace ;;
perf) ensure_packages "${VELTROSA_BUILD_PACKAGES[@]}" "${VELTROSA_BENCH_PACKAGES[@]}" linux-perf ;;
*)
    echo "unknown tool \"$tool\" (strace or perf)" >&2
    exit 2
    ;;
esac
cmake --workflow --preset bench >/dev/null

run=(build/bench/bin/veltrosa-bench --quick --rounds 1 --only "$case_id" --impl "$impl")
if [ "$tool" = strace ]; then
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    strace -f -c -o "$out" "${run[@]}" | head -n 5
    echo
    echo "System calls of every process of the run (strace -c -f; times are strace's, not the run's):"
    cat "$out"
else
    perf stat -e task-clock,context-switches,cpu-migrations,page-faults "${run[@]}" | head -n 5
fi
