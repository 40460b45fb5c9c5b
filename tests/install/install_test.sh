#!/usr/bin/env bash
# `make install` as a packager runs it, into a scratch DESTDIR: the three
# programs and nothing else in bin, a manual page each in section 1 that
# groff renders without a warning, QRVL's page with what a user looks up
# (keys, every PECP_SIM setting the README lists, where files arrive, exit
# statuses), and the README where the programs' --help says it is.
# Usage: install_test.sh CMAKE BUILD_DIR PREFIX VERSION
set -eu
cmake=$1 build=$2 prefix=$3 version=$4
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

DESTDIR=$dest "$cmake" --install "$build" >/dev/null
root=$dest$prefix

expected=$(printf '%s\n' bin/QRVL bin/ecptest bin/lptcable share/doc/pecp/README.md \
  share/man/man1/QRVL.1 share/man/man1/ecptest.1 share/man/man1/lptcable.1 | sort)
installed=$(cd "$dest" && find . -type f | sed "s|^\./${prefix#/}/||" | sort)
[ "$installed" = "$expected" ] || fail "installed files:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"

for program in QRVL ecptest lptcable; do
  [ -x "$root/bin/$program" ] || fail "$program is not an executable in $root/bin"
  got=$("$root/bin/$program" --version) || fail "$program --version: status $?"
  [ "$got" = "$program (pecp) $version" ] || fail "$program --version says '$got'"
  page=$root/share/man/man1/$program.1
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff on $program.1: status $?"
  [ -z "$warnings" ] || fail "groff on $program.1:"$'\n'"$warnings"
  head -1 "$page" | grep -q " \"pecp $version\" " || fail "$program.1 does not carry version $version"
  # The README the help points to is there.
  readme=$("$root/bin/$program" --help | grep -A1 'README, installed as' | tail -1 | sed 's/^ *//')
  [ -f "$dest$readme" ] || fail "$program --help names '$readme', not installed"
done

text=$(groff -man -rHY=0 -Tascii -P-cbou "$root/share/man/man1/QRVL.1")
for heading in SYNOPSIS OPTIONS KEYS FILES ENVIRONMENT "EXIT STATUS"; do
  grep -qx "$heading" <<<"$text" || fail "QRVL.1 has no $heading section"
done
for words in "Quit: a connected peer" "current directory" PECP_SIM PECP_IO "cable=name" "130 for Ctrl-C" \
             "when any file named on the command line was refused or failed"; do
  grep -q -- "$words" <<<"$(tr -s ' \n' '  ' <<<"$text")" || fail "QRVL.1 does not say '$words'"
done
# Every key of the README's PECP_SIM table is on QRVL's page too.
keys=$(sed -n 's/^| `\([a-z0-9_]*\)` |.*/\1/p' "$root/share/doc/pecp/README.md")
[ -n "$keys" ] || fail "no PECP_SIM keys found in the README"
for key in $keys; do
  grep -q -- "$key=" <<<"$text" || fail "QRVL.1 does not list PECP_SIM key $key"
done
exit $failed
