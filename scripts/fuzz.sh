#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, ASan+UBSan), runs each one's
# seed corpus, then fuzzes every target at once for a bounded time. Fails on any
# crash, leak, sanitizer report or broken property.
#   VELTROSA_FUZZ_SECONDS  time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

seconds="${VELTROSA_FUZZ_SECONDS:-60}"
targets=(frame_decoder inbound_stream reply_stream ring_region)

ensure_packages "${VELTROSA_BUILD_PACKAGES[@]}" "${VELTROSA_FUZZ_PACKAGES[@]}"
cmake --workflow --preset fuzz

work=build/fuzz/fuzzing
rm -rf "$work"
mkdir -p "$work"
pids=()
for target in "${targets[@]}"; do
    # The checked-in seeds stay as they are; the fuzzer grows a copy.
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    cp tests/fuzz/corpus/"$target"/* "$work/$target/corpus/"
    build/fuzz/bin/"${target}_fuzzer" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -max_len=65536 \
        -dict=tests/fuzz/ipc.dict -print_final_stats=1 \
        -artifact_prefix="$work/$target/artifacts/" \
        "$work/$target/corpus" >"$work/$target/log" 2>&1 &
    pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    status=0
    wait "${pids[$i]}" || status=$?
    log="$work/$target/log"
    runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -n 1)
    if [ "$status" -ne 0 ] || grep -qE '^(==[0-9]+==ERROR|SUMMARY: )|runtime error:|fuzz property broken' "$log" ||
        [ -n "$(ls -A "$work/$target/artifacts")" ]; then
        failed+=("$target")
        echo "fuzz $target: FAILED (exit $status); the end of $log:" >&2
        tail -n 60 "$log" >&2
    else
        echo "fuzz $target: ${runs:-?} executions in ${seconds} s, no finding"
    fi
done

if [ "${#failed[@]}" -ne 0 ]; then
    echo "fuzz FAILED: ${failed[*]} (inputs in $work/<target>/artifacts)" >&2
    exit 1
fi
