#!/usr/bin/env bash
# make demo: two simulated PCs on a private cable, each in a fresh directory
# of its own. Machine A sends a few files with QRVL; machine B, waiting with
# QRVL, receives them. Shows both consoles, checks what arrived, quits both.
# Exits 0 when every file arrived byte for byte with its time and its
# read-only state, non-zero (saying what differed) otherwise.
set -euo pipefail

build=${1:-build}
qrvl="$(cd "$build" && pwd)/QRVL"
demo="$(cd "$build" && pwd)/demo"
cable="demo-$$"
a="$demo/machine-a"
b="$demo/machine-b"

if [ -t 1 ]; then
  bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' red=$'\e[31m' plain=$'\e[0m'
else
  bold='' dim='' green='' red='' plain=''
fi
say() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
fail() { printf '\n%sdemo failed: %s%s\n' "$red" "$*" "$plain" >&2; exit 1; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$demo"/keys-*
}
trap cleanup EXIT

# Waits up to $3 seconds for the text $2 in the console log $1.
wait_for() {
  local log=$1 text=$2 seconds=${3:-60}
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  printf '\n--- %s ---\n' "$log" >&2
  tr '\r' '\n' <"$log" | grep -v '^ *$' >&2 || true
  fail "no \"$text\" in $(basename "$log") after ${seconds}s"
}

# A console as a terminal would leave it: progress redraws folded away.
screen() { awk -F'\r' '{ print "    " $NF }' "$1"; }

# Starts QRVL on machine $1 in directory $2 with PECP_SIM settings $3 and
# the files that follow; its keys come from a pipe, its console goes to a log.
start() {
  local name=$1 dir=$2 settings=$3
  shift 3
  mkfifo "$demo/keys-$name"
  (cd "$dir" && PECP_SIM="cable=$cable$settings" exec "$qrvl" "$@" <"$demo/keys-$name" >"$demo/$name.log" 2>&1) &
  pids+=($!)
  eval "exec {fd_$name}>\"$demo/keys-$name\""
}
press() { local fd="fd_$1"; printf '%s' "$2" >&"${!fd}"; }

rm -rf "$demo"
mkdir -p "$a" "$b"

say "Making the files machine A will send (in $a)"
head -c 1500000 /dev/urandom >"$a/photo.raw"            # 375 blocks: the block numbers wrap past 255
seq 1 2345 | sed 's/^/line /' >"$a/notes.txt"           # an odd size, not a whole block
printf 'port=0x378\nfifo=16\n' >"$a/settings.cfg"
chmod 444 "$a/settings.cfg"                              # read-only: it arrives read-only
: >"$a/empty.log"                                        # empty: refused, nothing is sent
mkdir -p "$a/album/2024" "$a/album/drafts"              # a directory: it goes whole
seq 1 500 >"$a/album/index.txt"
head -c 20000 /dev/urandom >"$a/album/2024/beach.jpg"    # drafts/ stays empty: it arrives empty
touch -d '2024-07-01 12:00:00' "$a/album/2024/beach.jpg" "$a/album/2024"
touch -d '2001-09-09 01:46:40' "$a/photo.raw"
touch -d '1999-12-31 23:59:59' "$a/notes.txt" "$a/settings.cfg"
ls -l --time-style=long-iso "$a" | tail -n +2 | sed 's/^/    /'

say "Machine B starts QRVL and waits (console below, later)"
# Bytes towards B take 1 microsecond each: about the speed of an ISA ECP port.
start b "$b" ",byte_ns=1000"
wait_for "$demo/b.log" "Waiting for incoming connection..."

say "Machine A starts QRVL with the files: QRVL photo.raw notes.txt settings.cfg empty.log album"
start a "$a" "" photo.raw notes.txt settings.cfg empty.log album
# A's console until it has sent everything and waits: live on a terminal
# (the progress line redrawn in place), as the terminal leaves it otherwise.
if [ -t 1 ]; then
  # (not indented: the progress line's redraws start in the first column)
  tail -n +1 -f "$demo/a.log" --pid=$$ 2>/dev/null &
  tail_pid=$!
  wait_for "$demo/a.log" "Waiting for incoming data..." 120
  sleep 0.2
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
  echo
else
  wait_for "$demo/a.log" "Waiting for incoming data..." 120
  screen "$demo/a.log"
fi

say "Machine B's console"
wait_for "$demo/b.log" "Done! [album/index.txt]"
screen "$demo/b.log"

say "Checking what arrived in $b"
problems=0
check() {
  if eval "$2"; then printf '    %sok%s    %s\n' "$green" "$plain" "$1"
  else printf '    %sFAIL%s  %s\n' "$red" "$plain" "$1"; problems=$((problems + 1)); fi
}
for f in photo.raw notes.txt settings.cfg; do
  check "$f: byte for byte the same" "cmp -s '$a/$f' '$b/$f'"
  check "$f: same modification time ($(date -r "$a/$f" '+%Y-%m-%d %H:%M:%S'))" \
    "[ \"\$(stat -c %Y '$a/$f' 2>/dev/null)\" = \"\$(stat -c %Y '$b/$f' 2>/dev/null)\" ]"
done
check "settings.cfg: read-only, as sent" "[ \"\$(stat -c %A '$b/settings.cfg' 2>/dev/null | cut -c3)\" = - ]"
check "notes.txt: writable, as sent" "[ \"\$(stat -c %A '$b/notes.txt' 2>/dev/null | cut -c3)\" = w ]"
check "empty.log: refused, not sent" "[ ! -e '$b/empty.log' ]"
check "album/: the same tree, an empty directory included" "diff -r '$a/album' '$b/album' >/dev/null"
check "album/2024: the same modification times" \
  "[ \"\$(stat -c %Y '$a/album/2024' '$a/album/2024/beach.jpg')\" = \"\$(stat -c %Y '$b/album/2024' '$b/album/2024/beach.jpg' 2>/dev/null)\" ]"
check "machine A printed a Done line for each file sent" \
  "[ \"\$(grep -c 'Done! \[' '$demo/a.log')\" = 5 ]"
check "machine B printed a Done line for each file received" \
  "[ \"\$(grep -c 'Done! \[' '$demo/b.log')\" = 5 ]"

say "Both machines quit (Q)"
mark=$(wc -c <"$demo/b.log")
press a q
# A's status says whether every file it was given went: empty.log was
# refused, so 1 (0 only when all of them arrive).
a_status=0
wait "${pids[1]}" || a_status=$?
[ "$a_status" -eq 1 ] || fail "machine A's QRVL ended with status $a_status, not 1 (empty.log was refused)"
wait_for "$demo/b.log" "Unconnected from peer..."
press b q
wait "${pids[0]}" || fail "machine B's QRVL ended with status $?"
pids=()
printf '    %sA:%s %s\n' "$dim" "$plain" "$(tail -n 2 "$demo/a.log" | tr '\n' ' ')"
printf '    %sB:%s %s\n' "$dim" "$plain" "$(tail -c +$((mark + 1)) "$demo/b.log" | tr '\n' ' ')"

if [ "$problems" -ne 0 ]; then
  fail "$problems check(s) failed; the consoles are in $demo/a.log and $demo/b.log"
fi
say "${green}Every file arrived intact. The two machines' directories are $a and $b.${plain}"
cat <<EOF

    To do the same by hand, open two terminals:
      terminal 1:  mkdir -p /tmp/inbox && cd /tmp/inbox && PECP_SIM=cable=lab $qrvl
      terminal 2:  PECP_SIM=cable=lab $qrvl FILE...
EOF
