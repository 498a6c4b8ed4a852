#!/bin/sh
# Builds the libFuzzer targets with clang in a build folder of their own, replays each
# target's seed corpus, then fuzzes each target for a bounded time. Exits non-zero when a
# target crashes, hangs, or a sanitizer reports anything; the input that did it is left
# in <build>/fuzz-run/<target>/artifacts/.
#
# Environment:
#   FUZZ_SECONDS    seconds of fuzzing per target (default 60; 0 only replays the corpora)
#   FUZZ_BUILD_DIR  build folder (default build-fuzz at the top of the checkout)
#   FUZZ_CXX        the clang C++ compiler (default clang++)
#   FUZZ_JOBS       build parallelism (default: number of processors)
# Needs clang and its fuzzer and sanitizer runtimes (Debian 12: clang libclang-rt-14-dev).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" ci
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++}
jobs=${FUZZ_JOBS:-$(nproc)}
targets="fuzz_reader fuzz_listfile fuzz_extract fuzz_engine fuzz_mount fuzz_convert"

# Absolute paths, so that nothing depends on the folder a target works in.
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$top" -B "$build" -DZIMOL_FUZZ=ON -DZIMOL_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

# The targets write their inputs to files: a memory file system keeps them fast.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm
  export TMPDIR
fi
# The programs keep their memory until they end; the targets free what they open,
# but leak reports stay off, except for the conversion, which frees what it takes on
# every path (libarchive's handles among it). Any other report aborts the target.
asan_base=abort_on_error=1:allocator_may_return_null=1
ASAN_OPTIONS=detect_leaks=0:$asan_base
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS UBSAN_OPTIONS

max_len() {
  case $1 in
    fuzz_reader | fuzz_mount) echo 8192 ;;  # a header, a dozen records and their data
    fuzz_listfile) echo 4096 ;;  # several lines, some longer than the 999-character limit
    fuzz_extract) echo 600 ;;    # a name of up to 259 characters and some data
    fuzz_engine) echo 8192 ;;    # as fuzz_reader: a header, records and their data
    fuzz_convert) echo 16384 ;;  # a tarball of a few members (512-byte blocks), a zip, a 7z
  esac
}

failed=""
summary=""
for t in $targets; do
  exe="$build/fuzz/$t"
  run="$build/fuzz-run/$t"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  # The mount's tree is fuzzed from the reader's archives.
  from=$t
  [ "$t" = fuzz_mount ] && from=fuzz_reader
  seeds="$top/fuzz/corpus/$from"
  opts="-max_len=$(max_len "$t") -timeout=10 -artifact_prefix=$run/artifacts/"
  [ -f "$top/fuzz/$from.dict" ] && opts="$opts -dict=$top/fuzz/$from.dict"
  leaks=0
  [ "$t" = fuzz_convert ] && leaks=1
  ASAN_OPTIONS=detect_leaks=$leaks:$asan_base

  echo "== $t: replaying $(ls "$seeds" | wc -l) seeds"
  # shellcheck disable=SC2086
  if ! "$exe" $opts -runs=0 "$seeds" >"$run/replay.log" 2>&1; then
    cat "$run/replay.log"
    failed="$failed $t"
    continue
  fi

  if [ "$seconds" -gt 0 ]; then
    echo "== $t: fuzzing for $seconds s"
    # New inputs go to the run's own corpus folder; the seeds in the checkout stay as they are.
    # shellcheck disable=SC2086
    if ! "$exe" $opts -max_total_time="$seconds" -print_final_stats=1 "$run/corpus" "$seeds" \
      >"$run/fuzz.log" 2>&1; then
      tail -n 60 "$run/fuzz.log"
      failed="$failed $t"
      continue
    fi
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$run/fuzz.log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$run/fuzz.log" | tail -n 1)
    summary="$summary$t: $runs executions, $cov\n"
  fi
done

[ -n "$summary" ] && printf "== summary\n$summary"
if [ -n "$failed" ]; then
  echo "FAILED:$failed (logs and inputs in $build/fuzz-run/)"
  exit 1
fi
echo "== fuzzing passed"
