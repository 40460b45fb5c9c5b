#!/usr/bin/env bash
# Builds the Debian package, pecp_VERSION_ARCH.deb: the three programs in a
# build directory of their own, configured for /usr with Debian's build
# flags (hardening included), then packed by CPack (packaging/).
# Usage: scripts/package.sh BUILD_DIR OUT_DIR   (JOBS: parallel compiles)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$1
mkdir -p "$2"
out=$(cd "$2" && pwd)
jobs=${JOBS:-$(nproc)}
# Read on the first configure only, as CMake keeps them in its cache. Every
# hardening Debian knows, immediate binding (-z now) included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DPECP_PACKAGE=ON -DPECP_PACKAGE_OUTPUT_DIR="$out" >/dev/null
cmake --build "$build" -j "$jobs" --target QRVL ecptest lptcable
cd "$build"
cpack -G DEB
