#!/usr/bin/env bash
# Builds and runs every test: Linux (default, ASan+UBSan, TSan), 64-bit
# Windows (cross-built with MinGW-w64, run under Wine) and the fuzz targets for
# a bounded time (scripts/fuzz.sh), after the style check (scripts/check-style.sh:
# clang-format and clang-tidy). Installs what is missing.
# VELTROSA_LEGS picks legs, e.g. VELTROSA_LEGS="default asan" scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

read -r -a legs <<<"${VELTROSA_LEGS:-style default asan tsan windows fuzz}"

packages=("${VELTROSA_BUILD_PACKAGES[@]}")
for leg in "${legs[@]}"; do
    case "$leg" in
    default | asan | tsan) ;;
    style) packages+=(clang-format-14 clang-tidy-14 "${VELTROSA_WINDOWS_PACKAGES[@]}") ;;
    windows) packages+=("${VELTROSA_WINDOWS_PACKAGES[@]}") ;;
    fuzz) packages+=("${VELTROSA_FUZZ_PACKAGES[@]}") ;;
    *)
        echo "unknown leg \"$leg\" (known: style default asan tsan windows fuzz)" >&2
        exit 2
        ;;
    esac
done
ensure_packages "${packages[@]}"

failed=()
for leg in "${legs[@]}"; do
    echo "=== $leg ==="
    if [ "$leg" = style ]; then
        scripts/check-style.sh || failed+=("$leg")
    elif [ "$leg" = fuzz ]; then
        scripts/fuzz.sh || failed+=("$leg")
    elif [ "$leg" = windows ]; then
        # The preset runs a failed test once more (Wine now and then loses a
        # process at its start); say which tests needed it.
        log="build/windows-leg.log"
        mkdir -p build
        cmake --workflow --preset "$leg" 2>&1 | tee "$log" || failed+=("$leg")
        sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*\(Failed\|Timeout\|Exception\).*$/\1/p' "$log" | sort -u |
            sed 's/^/windows: a run of this test failed (the leg fails only if its rerun failed too): /'
    elif ! cmake --workflow --preset "$leg"; then
        failed+=("$leg")
    fi
done

if [ "${#failed[@]}" -ne 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "All legs passed: ${legs[*]}"
