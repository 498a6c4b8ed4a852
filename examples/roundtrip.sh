#!/bin/sh
# Builds the tools, packs the sample files into test.zim with zimolw, extracts the archive
# with zimolr in a fresh folder and shows that every file came back byte for byte.
# Everything happens under out/ at the top of the checkout.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -DZIMOL_TESTS=OFF >/dev/null
cmake --build "$top/build" -j >/dev/null
rm -rf "$top/out"
mkdir -p "$top/out/pack" "$top/out/extract"
cp "$top"/examples/example.lst "$top"/examples/test*.txt "$top/out/pack/"
cd "$top/out/pack"
"$top/build/writer/zimolw" example.lst
cp test.zim "$top/out/extract/"
cd "$top/out/extract"
"$top/build/programs/zimolr"
for f in test1.txt test2.txt test3.txt; do
  cmp "$top/out/pack/$f" "$f"
  echo "$f: identical"
done
