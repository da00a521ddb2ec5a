#!/usr/bin/env bash
# Builds the bench preset and runs the benchmark suite: every case against raw
# Unix sockets, ZeroMQ and sd-bus in interleaved rounds, then one markdown
# table and the JSON of the medians and ratios. Installs what is missing.
#
#   scripts/bench.sh                 full run (11 rounds, about five minutes)
#   scripts/bench.sh --quick         about a minute
#   scripts/bench.sh --only posts_16,handshake --impl ours,raw --json out.json
# Any option is passed to veltrosa-bench (--list shows the case IDs).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages "${VELTROSA_BUILD_PACKAGES[@]}" "${VELTROSA_BENCH_PACKAGES[@]}"
cmake --workflow --preset bench >/dev/null

bin=build/bench/bin/veltrosa-bench
if [ ! -x "$bin" ]; then
    echo "veltrosa-bench was not built (libzmq or libsystemd missing?)" >&2
    exit 1
fi
exec "$bin" --command "scripts/bench.sh${*:+ $*}" "$@"
