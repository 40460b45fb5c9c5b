#!/usr/bin/env bash
# The receiver's service unit as systemd judges it, offline, in a scratch
# root that holds what the unit names: the built QRVL as /usr/bin/QRVL, its
# manual page, and the targets of a service's default dependencies, from the
# host's systemd. `systemd-analyze verify` must accept it without a word
# (a setting it cannot parse is only a warning there, status 0), and must
# speak up on each fault of a table planted in a copy, so the check is known
# to look; `systemd-analyze security` must rate its exposure no worse than
# "OK" (5.0 of 10).
# Usage: service_test.sh UNIT QRVL MANUAL_PAGE
set -eu
unit=$1 program=$2 page=$3
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
units=$root/lib/systemd/system
mkdir -p "$units" "$root/usr/bin" "$root/usr/share/man/man1" "$root/etc/systemd/system"
cp "$program" "$root/usr/bin/QRVL"
cp "$page" "$root/usr/share/man/man1/QRVL.1"
for target in sysinit.target basic.target shutdown.target multi-user.target; do
  cp "/lib/systemd/system/$target" "$units/"
done
# verify looks up the Documentation= page with man, on MANPATH.
verify() { MANPATH=$root/usr/share/man systemd-analyze --root="$root" verify qrvl-receive.service 2>&1; }

cp "$unit" "$units/qrvl-receive.service"
said=$(verify) || fail "systemd-analyze verify refuses the unit: $said"
[ -z "$said" ] || fail "systemd-analyze verify says:"$'\n'"$said"

planted=(
  's|^ExecStart=/usr/bin/QRVL$|ExecStart=/usr/bin/QRVL-gone|'   # a program not installed
  's|^Documentation=man:QRVL(1)|Documentation=man:QRVL-gone(1)|' # a manual page not installed
  's|^StandardInput=null$|StandardInput=nowhere|'                # a value it cannot parse
  's|^ProtectSystem=strict$|ProtectSistem=strict|'               # a key it does not know
)
for fault in "${planted[@]}"; do
  sed "$fault" "$unit" >"$units/qrvl-receive.service"
  cmp -s "$unit" "$units/qrvl-receive.service" && fail "the table's fault $fault changes nothing in the unit"
  said=$(verify) && [ -z "$said" ] && fail "systemd-analyze verify does not notice $fault"
done

cp "$unit" "$units/qrvl-receive.service"
rating=$(systemd-analyze --root="$root" --offline=yes --threshold=50 security qrvl-receive.service 2>&1) ||
  fail "systemd-analyze security rates the unit worse than 5.0:"$'\n'"$(tail -1 <<<"$rating")"
exit $failed
