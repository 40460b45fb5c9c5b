#!/usr/bin/env bash
# Makes sure the Debian packages that the build and the tests need are here.
# As root, installs whatever is missing with apt-get; otherwise names it and fails.
#
# Two lists: what the build and the tests need, and what the Debian package
# needs (`make package` and the packaging test, tests/package). Without an
# argument both are installed as root; as another user only a missing build
# package fails, and a missing packaging tool is named: CMake then leaves the
# packaging test out and says so. `scripts/deps.sh --package` (what
# `make package` runs) fails for a missing packaging tool too.
set -eu
# zlib1g-dev: the benchmarks' CRC-32 reference only; no program links zlib.
# gzip: writes a trace=FILE.gz (an essential package, listed as it is used).
# groff-base: the install test renders the manual pages, warnings on.
# libxxhash-dev: the content hash that verifies a resumed or skipped file.
# libzstd-dev: the compression of a file's data between two QRVL programs.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev make gzip groff-base libxxhash-dev libzstd-dev)
# dpkg-dev: dpkg-shlibdeps, which CPack asks for the package's dependencies;
# file: how CPack tells which staged files are programs to ask it about.
# lintian: the archive's checker, run on the package by the packaging test.
# systemd: systemd-analyze, which checks the receiver's service unit, and
# man-db: man, with which it finds the unit's manual page.
packaging=(dpkg-dev file lintian systemd man-db)
need_packaging=0
[ "${1:-}" = --package ] && need_packaging=1

if ! command -v dpkg-query >/dev/null; then
  # Not a Debian system: nothing here can tell what is installed; CMake will
  # say what it cannot find. No Debian package is built here.
  echo "Not a Debian system: the build needs ${packages[*]} (or their equivalents)." >&2
  [ $need_packaging -eq 0 ] || { echo "A Debian package is built on Debian only." >&2; exit 1; }
  exit 0
fi
missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_packaging < <(missing_of "${packaging[@]}")
wanted=("${missing[@]}" "${missing_packaging[@]}")
[ ${#wanted[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing: ${wanted[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${wanted[@]}"
  exit 0
fi
if [ ${#missing_packaging[@]} -gt 0 ]; then
  echo "Missing for the Debian package and its test: ${missing_packaging[*]}" >&2
  [ $need_packaging -eq 1 ] || echo "(the packaging test is left out without them)" >&2
fi
[ ${#missing[@]} -gt 0 ] && echo "Missing packages: ${missing[*]}" >&2
[ ${#missing[@]} -eq 0 ] && [ $need_packaging -eq 0 ] && exit 0
echo "Install them with: sudo apt-get install ${wanted[*]}" >&2
exit 1
