#!/bin/sh
# Builds the tools, packs the sample files into test.zim with zimolw, extracts the archive
# with zimolr in a fresh folder and shows that every file came back byte for byte; then
# does the same with zimol: create (the same bytes as zimolw's), list, check and extract.
# Everything happens under out/ at the top of the checkout. Installs what the build needs
# first, when it is missing (scripts/deps.sh).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build
# A build folder of its own, so that the test build's settings are left as they are.
build="$top/build-example"
cmake -S "$top" -B "$build" -DZIMOL_TESTS=OFF >/dev/null
cmake --build "$build" -j >/dev/null
rm -rf "$top/out"
mkdir -p "$top/out/pack" "$top/out/extract"
cp "$top"/examples/example.lst "$top"/examples/test*.txt "$top/out/pack/"
cd "$top/out/pack"
"$build/programs/zimolw" example.lst
cp test.zim "$top/out/extract/"
cd "$top/out/extract"
"$build/programs/zimolr"
for f in test1.txt test2.txt test3.txt; do
  cmp "$top/out/pack/$f" "$f"
  echo "$f: identical"
done

# The same round trip with zimol.
zimol="$build/programs/zimol/zimol"
cd "$top/out/pack"
echo '$ zimol create ... same.zim test1.txt test2.txt test3.txt'
"$zimol" create --name test.zim --version 1 --product-name 'ZIMOL sample' --product-number 42 \
  --description 'Three small text files for the reader programs' same.zim test1.txt test2.txt test3.txt
cmp same.zim test.zim
echo "same.zim: identical to test.zim"
echo '$ zimol list -l test.zim'
"$zimol" list -l test.zim
echo '$ zimol check -v test.zim'
"$zimol" check -v test.zim
mkdir -p "$top/out/again"
echo '$ zimol extract -v -C ../again test.zim'
"$zimol" extract -v -C "$top/out/again" test.zim
for f in test1.txt test2.txt test3.txt; do
  cmp "$f" "$top/out/again/$f"
done
echo "zimol extract: identical"
