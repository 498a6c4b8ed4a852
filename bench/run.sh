#!/bin/sh
# Builds Release binaries in their own folder and times them against tar.
#   bench/run.sh [SCRATCH [DRIVER OPTIONS...]]
# SCRATCH defaults to a new folder under /tmp, removed afterwards; a folder you name is kept.
# Options after it go to bench.py and win over the defaults here (--idle 5; --idle 0 turns
# the after-idle rows off). BUILD_DIR overrides the build folder (default: build-bench next
# to this folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}

"$root/scripts/deps.sh" bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIMOL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target zimolw zimolr >/dev/null
# The zimol program (target zimol_cli: the reader library is the target zimol). Its build
# failing is no failure here: what counts is an executable file named zimol.
cmake --build "$build" -j 4 --target zimol_cli >/dev/null 2>&1 || true
zimol=
for c in "$build/programs/zimol" $(find "$build" -name zimol -type f ! -path '*/CMakeFiles/*' 2>/dev/null); do
  if [ -f "$c" ] && [ -x "$c" ]; then
    zimol=$c
    break
  fi
done

bin=$(mktemp -d)
trap 'rm -rf "$bin" ${cleanup:-}' EXIT
ln -s "$build/writer/zimolw" "$bin/zimolw"
ln -s "$build/programs/zimolr" "$bin/zimolr"
if [ -n "$zimol" ]; then
  ln -s "$zimol" "$bin/zimol"
else
  echo "bench: no zimol program was built; its rows are skipped" >&2
fi

if [ $# -ge 1 ]; then
  scratch=$1
  shift
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d /tmp/zimol-bench.XXXXXX)
  cleanup=$scratch
fi
exec_status=0
python3 "$here/bench.py" --bin "$bin" --scratch "$scratch" --idle 5 "$@" || exec_status=$?
[ "$exec_status" -eq 0 ] || echo "bench: the driver failed ($exec_status); this never fails a build" >&2
exit 0
