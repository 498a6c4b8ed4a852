#!/bin/sh
# Builds the Debian packages of this tree, in Release, and prints their paths:
#   build/packages/zimol_VERSION_ARCH.deb         zimol, zimolw, zimolr, man pages, completion
#   build/packages/libzimol-dev_VERSION_ARCH.deb  the libraries, headers, CMake package, zimol.pc
# What it needs (CPack's dpkg-shlibdeps among it) comes from scripts/deps.sh package.
# Install them with: sudo apt install ./build/packages/*.deb
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh package
top=$(pwd)
out=$top/build/packages
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZIMOL_TESTS=OFF \
  -DZIMOL_PACKAGE=ON >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
rm -rf "$out"
(cd build/release && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
