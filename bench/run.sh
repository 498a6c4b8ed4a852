#!/bin/sh
# Builds Release binaries in their own folder and times them against tar.
#   bench/run.sh [SCRATCH [DRIVER OPTIONS...]]
# SCRATCH defaults to a new folder under /tmp, removed afterwards; a folder you name is kept
# (its data sets are reused by the next run). Options after it go to bench.py and win over
# the defaults here (--idle 5; --idle 0 turns the after-idle rows off).
# SRC_DIR: the sources to build (default: the checkout holding this script).
# BUILD_DIR: the build folder (default: build-bench in the checkout holding this script, or
#   /tmp/zimol-bench-build when SRC_DIR is given, so that another checkout is left alone).
# --bin DIR among the options: time the programs in DIR (a bin or build folder); nothing is built.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

scratch=
if [ $# -ge 1 ]; then
  case $1 in
    -*) ;;
    *)
      scratch=$1
      shift
      ;;
  esac
fi
prebuilt=no
for a in "$@"; do
  case $a in --bin | --bin=*) prebuilt=yes ;; esac
done

"$root/scripts/deps.sh" bench
if [ "$prebuilt" = no ]; then
  if [ -n "${SRC_DIR:-}" ]; then
    src=$SRC_DIR
    build=${BUILD_DIR:-${TMPDIR:-/tmp}/zimol-bench-build}
  else
    src=$root
    build=${BUILD_DIR:-$root/build-bench}
  fi
  jobs=$(nproc 2>/dev/null || echo 4)
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIMOL_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target zimolw zimolr >/dev/null
  # The zimol program (target zimol_cli: the reader library is the target zimol). Its build
  # failing is no failure here: the driver looks for an executable file named zimol.
  cmake --build "$build" -j "$jobs" --target zimol_cli >/dev/null 2>&1 ||
    echo "bench: the zimol program did not build; its rows are skipped" >&2
  set -- --bin "$build" "$@"
fi

cleanup=
if [ -n "$scratch" ]; then
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d /tmp/zimol-bench.XXXXXX)
  cleanup=$scratch
fi
trap 'rm -rf ${cleanup:+"$cleanup"}' EXIT
status=0
python3 "$here/bench.py" --scratch "$scratch" --idle 5 "$@" || status=$?
[ "$status" -eq 0 ] || echo "bench: the driver failed ($status); this never fails a build" >&2
exit 0
