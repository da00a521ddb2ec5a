#!/usr/bin/env bash
# Checks the code's style without changing it: clang-format-14 (.clang-format)
# and clang-tidy-14 (.clang-tidy) over src/, include/ and tools/. Fails on any
# finding. clang-tidy reads the compile database of the default preset, which
# it configures when missing; the Windows-only files are formatted, not tidied.
#   scripts/check-style.sh [format|tidy]   (default: both)
# Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

what=${1:-all}
case "$what" in
all | format | tidy) ;;
*)
    echo "usage: $0 [format|tidy]" >&2
    exit 2
    ;;
esac
ensure_packages "${VELTROSA_BUILD_PACKAGES[@]}" clang-format-14 clang-tidy-14

mapfile -t sources < <(git ls-files -- 'src/*' 'include/*' 'tools/*' | grep -E '\.(c|cpp|h)$')
failed=0

if [ "$what" != tidy ]; then
    echo "clang-format-14: ${#sources[@]} files"
    clang-format-14 --dry-run -Werror "${sources[@]}" || failed=1
fi

if [ "$what" != format ]; then
    database=build/default/compile_commands.json
    [ -f "$database" ] || cmake --preset default >/dev/null
    # clang does not know GCC's -fno-gnu-unique: a copy of the database without it.
    work=$(mktemp -d "${TMPDIR:-/tmp}/veltrosa-tidy.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    sed 's/ -fno-gnu-unique//g' "$database" >"$work/compile_commands.json"
    mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$database" | sort -u |
        grep -E "^$PWD/(src|include|tools)/")
    echo "clang-tidy-14: ${#units[@]} translation units"
    run-clang-tidy-14 -quiet -p "$work" -j "$(nproc)" "${units[@]}" >"$work/tidy.out" 2>&1 || {
        grep -v -E '^(clang-tidy-14|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter)' "$work/tidy.out" >&2
        failed=1
    }
fi

if [ "$failed" -ne 0 ]; then
    echo "Style check failed" >&2
    exit 1
fi
echo "Style check passed"
