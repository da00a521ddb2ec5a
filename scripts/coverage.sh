#!/usr/bin/env bash
# Line and branch coverage of src/ by the default tests:
#   scripts/coverage.sh [CTEST ARGS...]     e.g. scripts/coverage.sh -R sdk_
# Builds the preset coverage (gcc --coverage, no optimisation, build/coverage),
# runs its tests (the same as the default preset's; forked test children write
# their counters too, see tests/support/child_exit.h), then prints one table per
# file of src/ with the lines no test reaches and one with the branches no test
# takes. Branches that only an exception thrown by the C++ runtime takes are
# left out of the branch table (gcovr --exclude-throw-branches); the HTML
# report with every line and branch is build/coverage/coverage/index.html.
# Installs what is missing (gcovr from Debian). Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages "${VELTROSA_BUILD_PACKAGES[@]}" gcovr
cmake --preset coverage >/dev/null
cmake --build --preset coverage
# This run's counts only.
find build/coverage -name '*.gcda' -delete

status=0
ctest --preset coverage "$@" || status=$?

report=build/coverage/coverage
mkdir -p "$report"
# Searched for counters: build/coverage only (other build trees hold a Wine
# prefix whose z: drive is the whole file system).
gcovr_args=(--root . --filter 'src/' --object-directory build/coverage -j "$(nproc)"
    --exclude-unreachable-branches --exclude-throw-branches build/coverage)
echo "===== src/ lines: the Missing column lists the lines no test reaches ====="
gcovr "${gcovr_args[@]}" --txt - --html-details "$report/index.html"
echo "===== src/ branches: the Missing column lists the lines with a branch no test takes ====="
gcovr "${gcovr_args[@]}" --branches --txt -
echo "HTML report with every line and branch: $report/index.html"
exit "$status"
