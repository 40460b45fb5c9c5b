#!/usr/bin/env bash
# Makes sure the Debian packages that the build and the tests need are here.
# As root, installs whatever is missing with apt-get; otherwise names it and fails.
set -eu
# zlib1g-dev: the benchmarks' CRC-32 reference only; no program links zlib.
# gzip: writes a trace=FILE.gz (an essential package, listed as it is used).
# groff-base: the install test renders the manual pages, warnings on.
# libxxhash-dev: the content hash that verifies a resumed or skipped file.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev make gzip groff-base libxxhash-dev)
if ! command -v dpkg-query >/dev/null; then
  # Not a Debian system: nothing here can tell what is installed; CMake will
  # say what it cannot find.
  echo "Not a Debian system: the build needs ${packages[*]} (or their equivalents)." >&2
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
