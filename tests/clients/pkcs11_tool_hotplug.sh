#!/usr/bin/env bash
# pkcs11-tool --test-hotplug driven through a pipe while the virtual token is unplugged and plugged:
# first its C_GetSlotList rounds see the slot empty and then the token again, then its
# C_WaitForSlotEvent rounds block until the unplug and then the plug, each answered with the slot's
# event and followed by a listing of the slot's new state.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
grep -q -- --test-hotplug <<<"$(pkcs11-tool --help 2>&1 || true)" || { echo "pkcs11-tool has no --test-hotplug"; exit 77; }
. "$(dirname "$0")/vtoken.bash"
tool=
on_exit() { [ -z "$tool" ] || kill "$tool" 2>/dev/null || true; }
fail() { echo "FAIL: $*"; echo "--- pkcs11-tool said:"; cat "$out"; exit 1; }

in=$R7K_ROOT/tool.in
out=$R7K_ROOT/tool.out
mkfifo "$in"
timeout 120 pkcs11-tool --module "$module" --test-hotplug <"$in" >"$out" 2>&1 &
tool=$!
exec 4>"$in"

prompt="Please press return to continue, x to exit:"
count() { { grep -o -F "$1" "$out" || true; } | wc -l; }
# Waits until `text` occurs at least n times in the tool's output, for at most `seconds`.
wait_count() {
  local text=$1 n=$2 tries=$((${3:-10} * 20))
  for _ in $(seq 1 "$tries"); do [ "$(count "$text")" -ge "$n" ] && return 0; sleep 0.05; done
  return 1
}
# The tool's output since its last prompt but one: the listing of the latest round.
last_round() { awk -v p="$prompt" 'index($0, p) { prev = cur; cur = "" } { cur = cur $0 "\n" } END { printf "%s", prev cur }' "$out"; }
vtoken() { echo "$1" >&3; }
# One C_GetSlotList round: return, then the listing up to the next prompt.
list_round() {
  local n
  n=$(count "$prompt")
  echo >&4
  wait_count "$prompt" $((n + 1)) || fail "no listing after a return"
}

wait_count "$prompt" 1 || fail "no first prompt"
list_round
last_round | grep -q "token label *: Virtual token" || fail "the token is not listed at the start"
vtoken unplug
empty=
for _ in $(seq 1 50); do
  list_round
  if last_round | grep -q "(empty)"; then empty=1; break; fi
  sleep 0.1
done
[ -n "$empty" ] || fail "the slot is never listed empty after the unplug"
vtoken plug
back=
for _ in $(seq 1 50); do
  list_round
  if last_round | grep -q "token label *: Virtual token"; then back=1; break; fi
  sleep 0.1
done
[ -n "$back" ] || fail "the token is never listed again after the plug"
echo x >&4
wait_count "Testing card detection using C_WaitForSlotEvent()" 1 || fail "the event rounds did not start"

# Event rounds. Events from the rounds above may still be pending: they are answered at once. Returns
# are given until a wait blocks (no answer within a second).
calls=0
block_wait() {
  for _ in 1 2 3 4; do
    local events prompts
    events=$(count "event on slot")
    prompts=$(count "$prompt")
    echo >&4
    calls=$((calls + 1))
    wait_count "Calling C_WaitForSlotEvent" "$calls" || fail "C_WaitForSlotEvent not called"
    wait_count "event on slot" $((events + 1)) 1 || return 0
    wait_count "$prompt" $((prompts + 1)) || fail "no prompt after an event"
  done
  fail "C_WaitForSlotEvent never blocks"
}
block_wait
prompts=$(count "$prompt")
events=$(count "event on slot 0x1")
vtoken unplug
wait_count "event on slot 0x1" $((events + 1)) 10 || fail "no event for the unplug"
wait_count "$prompt" $((prompts + 1)) || fail "no prompt after the unplug event"
last_round | grep -q "(empty)" || fail "the slot is not listed empty after the unplug event"
block_wait
prompts=$(count "$prompt")
events=$(count "event on slot 0x1")
vtoken plug
wait_count "event on slot 0x1" $((events + 1)) 10 || fail "no event for the plug"
wait_count "$prompt" $((prompts + 1)) || fail "no prompt after the plug event"
last_round | grep -q "token label *: Virtual token" || fail "the token is not listed after the plug event"
echo x >&4
exec 4>&-
rc=0
wait "$tool" || rc=$?
tool=
[ "$rc" -eq 0 ] || fail "pkcs11-tool exited with $rc"
grep -q "failed" "$out" && fail "a call failed"
cat "$out"
echo "pkcs11-tool hotplug: ok"
