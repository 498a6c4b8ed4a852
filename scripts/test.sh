#!/bin/sh
# Builds everything with the tests in build/ and runs them all: the README's test command.
# Installs what the build and the tests need first, when it is missing (scripts/deps.sh).
#   scripts/test.sh [CTEST OPTIONS...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" test
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$top" -B "$top/build" -DZIMOL_TESTS=ON
cmake --build "$top/build" -j "$jobs"
ctest --test-dir "$top/build" --output-on-failure --no-tests=error -j "$jobs" "$@"
