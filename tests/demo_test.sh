#!/usr/bin/env bash
# The demo as a user runs it: scripts/demo for 15 s, then SIGINT to its
# process group as Ctrl-C at the terminal sends it (the fake nymea runs in a
# session of its own, out of reach). Passes when an action reached the fake
# before the interrupt, the daemon's neutral writes arrived after it, and the
# daemon and the fake both ended with status 0.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2

if [ -e /etc/tavrik/tavrik.conf ]; then
  echo "skipped: /etc/tavrik/tavrik.conf exists and the daemon would read it"
  exit 77
fi

out=$(mktemp)
TAVRIK_BUILD_DIR=$build_dir setsid "$source_dir/scripts/demo" >"$out" 2>&1 &
demo=$!

running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

sleep 15
before=$(grep -c '^action ' "$out")
kill -INT -- "-$demo"
for _ in $(seq 200); do running "$demo" || break; sleep 0.1; done
if running "$demo"; then
  kill -KILL -- "-$demo"
  echo "FAIL: the demo did not end within 20 s of the interrupt"
  cat "$out"
  exit 1
fi
wait "$demo"
status=$?

logs=$(sed -n 's/.*Logs: \(.*\)$/\1/p' "$out")
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ "$status" -eq 0 ] || fail "the demo exited with status $status"
[ "$before" -gt 0 ] || fail "no action arrived within 15 s"
tail -n +"$((before + 5))" "$out" | grep -q '^action ' ||
  fail "no neutral write after the interrupt"
grep -q 'tavrikd exited with status 0; the fake nymea stopped with status 0.' "$out" ||
  fail "the daemon or the fake did not end cleanly"
if [ "$failed" -ne 0 ]; then
  cat "$out"
  [ -n "$logs" ] && tail -n 40 "$logs/tavrikd.log"
fi
[ -n "$logs" ] && rm -rf "$logs"
rm -f "$out"
exit "$failed"
