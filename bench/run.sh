#!/bin/sh
# Builds Release binaries in their own folder and times them against tar.
#   bench/run.sh [SCRATCH]      (default: a new folder under /tmp, removed afterwards)
# BUILD_DIR overrides the build folder (default: build-bench next to this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIMOL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target zimolw zimolr >/dev/null

bin=$(mktemp -d)
trap 'rm -rf "$bin" ${cleanup:-}' EXIT
ln -s "$build/writer/zimolw" "$bin/zimolw"
ln -s "$build/programs/zimolr" "$bin/zimolr"

if [ $# -ge 1 ]; then
  scratch=$1
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d /tmp/zimol-bench.XXXXXX)
  cleanup=$scratch
fi
exec_status=0
python3 "$here/bench.py" --bin "$bin" --scratch "$scratch" || exec_status=$?
[ "$exec_status" -eq 0 ] || echo "bench: the driver failed ($exec_status); this never fails a build" >&2
exit 0
