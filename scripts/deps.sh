#!/bin/sh
# The one list of the Debian packages that building, testing and CI need, and the one
# place that installs them.
#
#   scripts/deps.sh [GROUP...]      GROUP: build (the default), test, package, ci, bench
#
# Each group takes the ones before it: test needs build, package needs build, ci needs
# test and package. A package is
# looked for by what it leaves on the machine (a command or a file), not by asking dpkg,
# so a tool that came some other way counts too. Run as root, the missing packages are
# installed (apt-get update once, then apt-get install -y). Run by anyone else, it prints
# the one line that would install them and stops with status 1. With nothing missing it
# prints nothing and exits 0.
set -eu

# group    package               present when
packages='
build      cmake                 cmd:cmake
build      g++                   cmd:g++
build      make                  cmd:make
build      libcli11-dev          file:/usr/include/CLI/CLI.hpp
build      pkg-config            cmd:pkg-config
build      libfuse3-dev          file:/usr/include/fuse3/fuse_lowlevel.h
build      libarchive-dev        file:/usr/include/archive.h
test       libgtest-dev          file:/usr/include/gtest/gtest.h
test       libncurses-dev        file:/usr/include/curses.h
test       fuse3                 cmd:fusermount3
test       libarchive-tools      cmd:bsdtar
test       tar                   cmd:tar
test       cpio                  cmd:cpio
test       unzip                 cmd:unzip
test       zip                   cmd:zip
test       gzip                  cmd:gzip
test       bzip2                 cmd:bzip2
test       xz-utils              cmd:xz
test       zstd                  cmd:zstd
package    dpkg-dev              cmd:dpkg-shlibdeps
package    gzip                  cmd:gzip
package    lintian               cmd:lintian
package    man-db                cmd:man
ci         clang                 cmd:clang++
ci         libclang-rt-14-dev    glob:/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
bench      python3               cmd:python3
bench      tar                   cmd:tar
bench      time                  file:/usr/bin/time
bench      util-linux            cmd:taskset
bench      fuse3                 cmd:fusermount3
bench      squashfs-tools        cmd:mksquashfs
bench      squashfuse            cmd:squashfuse
bench      fuse-zip              cmd:fuse-zip
bench      archivemount          cmd:archivemount
bench      zip                   cmd:zip
bench      libarchive-tools      cmd:bsdtar
bench      liburing-dev          file:/usr/include/liburing.h
'

[ $# -gt 0 ] || set -- build
wanted=
for group in "$@"; do
  case $group in
    build) wanted="$wanted build" ;;
    test) wanted="$wanted build test" ;;
    package) wanted="$wanted build package" ;;
    ci) wanted="$wanted build test package ci" ;;
    bench) wanted="$wanted build bench" ;;
    *)
      echo "deps.sh: unknown group '$group' (build, test, package, ci, bench)" >&2
      exit 2
      ;;
  esac
done

present() {
  case $1 in
    cmd:*) command -v "${1#cmd:}" >/dev/null 2>&1 ;;
    file:*) [ -e "${1#file:}" ] ;;
    glob:*)
      # The pattern expands to itself when nothing matches.
      for f in ${1#glob:}; do
        [ -e "$f" ] && return 0
      done
      return 1
      ;;
    *) return 1 ;;
  esac
}

missing=
for want in $wanted; do
  while read -r group package check; do
    [ "$group" = "$want" ] || continue
    case " $missing " in *" $package "*) continue ;; esac
    present "$check" || missing="$missing $package"
  done <<EOF
$packages
EOF
done
missing=${missing# }
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing; install them, then run this again:" >&2
  echo "  sudo apt-get install -y $missing" >&2
  exit 1
fi
echo "deps.sh: installing $missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $missing >/dev/null
