#!/bin/sh
# Builds a Release zimol in its own folder and times zimol mount against squashfuse,
# fuse-zip, archivemount and the folder itself (see README.md, "Mounts").
#   bench/mount.sh [SCRATCH [DRIVER OPTIONS...]]
# SCRATCH defaults to a new folder under /tmp, removed afterwards; a folder you name is
# kept, and its data sets are used again. Options after it go to mount.py. BUILD_DIR
# overrides the build folder (default: build-bench next to this folder). Run as root.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}

"$root/scripts/deps.sh" bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIMOL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target zimol_cli >/dev/null

if [ $# -ge 1 ]; then
  scratch=$1
  shift
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d /tmp/zimol-mount-bench.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
fi
python3 "$here/mount.py" --zimol "$build/programs/zimol/zimol" --scratch "$scratch" "$@"
