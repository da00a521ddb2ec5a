#!/usr/bin/env bash
# Checks the code's style without changing it: clang-format-14 (.clang-format)
# and clang-tidy-14 (.clang-tidy) over src/, include/ and tools/. Fails on any
# finding. clang-tidy reads the compile databases of the default preset and,
# for the Windows-only files, of the windows preset (each configured when
# missing).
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

# The translation units of src/, include/ and tools/ in compile database $1.
units_of() {
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$1" | sort -u | grep -E "^$PWD/(src|include|tools)/"
}

# run-clang-tidy over units $3... with database $1 (clang does not know GCC's
# -fno-gnu-unique nor -fno-keep-inline-dllexport: it reads a copy without
# them) and extra clang arguments $2.
tidy() {
    local database=$1 extra=$2
    shift 2
    local dir
    dir=$(mktemp -d "$work/db.XXXXXX")
    sed -e 's/ -fno-gnu-unique//g' -e 's/ -fno-keep-inline-dllexport//g' "$database" >"$dir/compile_commands.json"
    local args=()
    for arg in $extra; do
        args+=("-extra-arg=$arg")
    done
    run-clang-tidy-14 -quiet -p "$dir" -j "$(nproc)" "${args[@]}" "$@" >"$dir/tidy.out" 2>&1 || {
        grep -v -E '^(clang-tidy-14|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter)' "$dir/tidy.out" >&2
        return 1
    }
}

if [ "$what" != format ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/veltrosa-tidy.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    linux_db=build/default/compile_commands.json
    [ -f "$linux_db" ] || cmake --preset default >/dev/null
    mapfile -t units < <(units_of "$linux_db")
    echo "clang-tidy-14: ${#units[@]} translation units of the default preset"
    tidy "$linux_db" "" "${units[@]}" || failed=1

    # The Windows-only files, from the windows preset's database, with the
    # headers of the MinGW-w64 -posix compiler.
    windows_db=build/windows/compile_commands.json
    if [ ! -f "$windows_db" ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
        cmake --preset windows >/dev/null
    fi
    if [ -f "$windows_db" ]; then
        mapfile -t windows_units < <(comm -13 <(units_of "$linux_db") <(units_of "$windows_db"))
        cxx=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")/include/c++
        echo "clang-tidy-14: ${#windows_units[@]} Windows-only translation units of the windows preset"
        tidy "$windows_db" "--target=x86_64-w64-mingw32 -nostdinc++ -isystem$cxx -isystem$cxx/x86_64-w64-mingw32 -isystem$cxx/backward" \
            "${windows_units[@]}" || failed=1
    else
        echo "clang-tidy-14: no MinGW-w64 compiler, the Windows-only files are left out" >&2
    fi
fi

if [ "$failed" -ne 0 ]; then
    echo "Style check failed" >&2
    exit 1
fi
echo "Style check passed"
