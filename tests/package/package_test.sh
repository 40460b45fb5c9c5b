#!/usr/bin/env bash
# The Debian package as `make package` builds it and as dpkg installs it:
# built in a directory of its own (scripts/package.sh), named
# pecp_VERSION_ARCH.deb, its control fields, its files (compressed manual
# pages and changelog, conffile, the service unit as in the sources and not
# enabled, no maintainer scripts), lintian with no error and no warning,
# then installed with dpkg into a scratch root, where each program answers
# --version and names its README where the package put it, and removed and
# purged with nothing of it left behind.
# Usage: package_test.sh SOURCE_DIR WORK_DIR VERSION
set -eu
src=$1 work=$2 version=$3
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: dpkg installs into a scratch root as root only" >&2
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"

JOBS=${JOBS:-4} "$src/scripts/package.sh" "$work/build" "$work/out" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; fail "scripts/package.sh failed"; exit 1; }
revision=$(sed -n '1s/^pecp ([^-]*-\([0-9]*\)).*/\1/p' "$src/packaging/changelog")
arch=$(dpkg --print-architecture)
deb=$work/out/pecp_$version-${revision}_$arch.deb
debs=$(cd "$work/out" && ls)
[ "$debs" = "$(basename "$deb")" ] || { fail "package files: $debs, expected $(basename "$deb")"; exit 1; }

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pecp ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version-$revision" ] || fail "Version: $(field Version)"
[ "$(field Section)" = comm ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
grep -q '^[^<>]\+ <[^@ ]\+@[^ ]\+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
# Dependencies computed from what the programs link: the C and C++ runtimes.
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  grep -q "\b$lib (>= [0-9.]*)" <<<"$depends" || fail "Depends has no versioned $lib: $depends"
done
[ "$(field Description | wc -l)" -gt 3 ] || fail "Description has no long text"

# The files: no more, no fewer.
expected=$(printf '%s\n' etc/default/qrvl lib/systemd/system/qrvl-receive.service \
  usr/bin/QRVL usr/bin/ecptest usr/bin/lptcable \
  usr/share/doc/pecp/README.md usr/share/doc/pecp/changelog.Debian.gz usr/share/doc/pecp/copyright \
  usr/share/lintian/overrides/pecp \
  usr/share/man/man1/QRVL.1.gz usr/share/man/man1/ecptest.1.gz usr/share/man/man1/lptcable.1.gz | sort)
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
[ "$files" = "$expected" ] || fail "package files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/default/qrvl ] || fail "conffiles: $(cat "$work/control/conffiles")"
# Nothing runs on installation, so nothing enables the service.
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "the package has a $script"
done
mkdir "$work/files"
dpkg-deb -x "$deb" "$work/files"
cmp -s "$work/files/lib/systemd/system/qrvl-receive.service" "$src/packaging/qrvl-receive.service" ||
  fail "the package's service unit differs from packaging/qrvl-receive.service"
# Compressed as Debian keeps them: gzip's own check, and no name or time inside.
for gz in "$work"/files/usr/share/man/man1/*.gz "$work/files/usr/share/doc/pecp/changelog.Debian.gz"; do
  gzip -t "$gz" || fail "$gz is not gzip"
  [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = 0000000000 ] || fail "$gz carries a name or a time"
done
zcat "$work/files/usr/share/doc/pecp/changelog.Debian.gz" | head -1 | grep -q "^pecp ($version-$revision) " ||
  fail "changelog.Debian's latest entry is not $version-$revision"
for program in QRVL ecptest lptcable; do
  zcat "$work/files/usr/share/man/man1/$program.1.gz" | head -1 | grep -q " \"pecp $version\" " ||
    fail "$program.1.gz is not the page of $version"
  # Stripped, and no run path into the build tree.
  file -b "$work/files/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
  ! readelf -d "$work/files/usr/bin/$program" | grep -qiE 'RPATH|RUNPATH' || fail "$program has a run path"
done

# lintian: no error, no warning; every override says why on the line above.
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian finds errors or warnings"; }
overrides=$work/files/usr/share/lintian/overrides/pecp
awk '!/^#/ && NF && prev !~ /^#/ { print "override without a reason: " $0; bad = 1 } { prev = $0 } END { exit bad }' \
  "$overrides" >&2 || fail "lintian overrides without a reason"

# Installed into a scratch root that holds only an empty dpkg database.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
outside_db() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort); }
empty=$(outside_db)
dpkg_root() { dpkg --root="$root" --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1; }
# The scratch root has no C library package; the host's serves.
dpkg_root --force-depends -i "$deb" || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; exit 1; }
listed=$(dpkg --root="$root" -L pecp | sed 's|^/||' | sort)
for f in $expected; do grep -qx "$f" <<<"$listed" || fail "dpkg -L does not list $f"; done
for program in QRVL ecptest lptcable; do
  got=$("$root/usr/bin/$program" --version) || fail "$program --version: status $?"
  [ "$got" = "$program (pecp) $version" ] || fail "$program --version says '$got'"
  readme=$("$root/usr/bin/$program" --help | grep -A1 'README, installed as' | tail -1 | sed 's/^ *//')
  [ "$readme" = /usr/share/doc/pecp/README.md ] || fail "$program --help names the README as '$readme'"
  [ -f "$root$readme" ] || fail "$program --help names '$readme', not installed"
done

# Removed, the administrator's settings stay; purged, nothing is left.
dpkg_root -r pecp || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
left=$(comm -13 <(echo "$empty") <(outside_db))
[ "$left" = $'./etc\n./etc/default\n./etc/default/qrvl' ] || fail "left after dpkg -r:"$'\n'"$left"
dpkg_root --purge pecp || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
[ "$(outside_db)" = "$empty" ] || fail "left after dpkg --purge:"$'\n'"$(comm -13 <(echo "$empty") <(outside_db))"
[ -z "$(ls "$root/var/lib/dpkg/info" | grep '^pecp\.')" ] || fail "dpkg still keeps pecp's files"
[ ! -s "$root/var/lib/dpkg/status" ] || fail "dpkg still knows pecp: $(cat "$root/var/lib/dpkg/status")"
[ $failed -eq 0 ] && rm -rf "$work"
exit $failed
