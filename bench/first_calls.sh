#!/usr/bin/env bash
# What the token is asked, and how long the calls take, when its HID reports take 1 ms each: a start,
# the first C_GetTokenInfo of a first process and of a process started beside a running one, a poll
# of C_GetTokenInfo two seconds after the last, object writes and destroys, and pkcs11-tool -L alone. Clients are
# the build's r7k_p11_peer driven over pipes; the times include their round trips (a few ms).
#   bench/first_calls.sh BUILD_DIR [MODULE]    (MODULE: another build's libr7kcsp11.so, to compare)
set -u
b=$1
module=${2:-$1/libr7kcsp11.so}
export R7K_ROOT=$(mktemp -d /dev/shm/r7k-calls.XXXXXX) R7K_NO_REAL_DEVICES=1
r=$R7K_ROOT
trap 'exec 3>&- 5>&- 7>&- 2>/dev/null; wait; rm -rf "$r"' EXIT
mkfifo "$r/tok.in" "$r/a.in" "$r/a.out" "$r/b.in" "$r/b.out"
"$b/r7k-vtoken" --preset personalised --name m --latency 1 <"$r/tok.in" >"$r/tok.out" 2>&1 &
exec 7>"$r/tok.in"
for _ in $(seq 100); do grep -q ready "$r/tok.out" && break; sleep 0.05; done
# The token's command count, once it has answered the question.
commands() {
  local n
  n=$(grep -c "ok stats" "$r/tok.out")
  echo stats >&7
  for _ in $(seq 500); do [ "$(grep -c 'ok stats' "$r/tok.out")" -gt "$n" ] && break; sleep 0.01; done
  grep "ok stats" "$r/tok.out" | tail -n 1 | sed 's/.*commands=\([0-9]*\).*/\1/'
}
"$b/r7k_p11_peer" "$module" <"$r/a.in" >"$r/a.out" 2>/dev/null &
exec 3>"$r/a.in" 4<"$r/a.out"
"$b/r7k_p11_peer" "$module" <"$r/b.in" >"$r/b.out" 2>/dev/null &
exec 5>"$r/b.in" 6<"$r/b.out"
read -r _ <&4
read -r _ <&6
ask() { # FD-IN FD-OUT COMMAND
  local line
  echo "$3" >&"$1"
  read -r line <&"$2"
  echo "$line"
}
report() { printf '%-52s %2d commands %5d.%d ms\n' "$1" "$2" $(($3 / 1000)) $(($3 % 1000 / 100)); }
measure() { # WHAT FD-IN FD-OUT COMMAND...
  local what=$1 in=$2 out=$3 c0 c1 t0 t1
  shift 3
  c0=$(commands)
  t0=$(date +%s%N)
  for c in "$@"; do ask "$in" "$out" "$c" >/dev/null; done
  t1=$(date +%s%N)
  c1=$(commands)
  report "$what" $((c1 - c0)) $(((t1 - t0) / 1000))
}
measure "start of a first process (to its slot list)" 3 4 init "slots present"
measure "its first C_GetTokenInfo" 3 4 "tokeninfo 1"
measure "C_GetTokenInfo at once again" 3 4 "tokeninfo 1"
sleep 2.1
measure "C_GetTokenInfo two seconds after the last" 3 4 "tokeninfo 1"
measure "start beside a running process" 5 6 init "slots present"
measure "its first C_GetTokenInfo" 5 6 "tokeninfo 1"
s=$(ask 5 6 "open 1 rw" | sed 's/.*session=//')
ask 5 6 "login $s user 12345678" >/dev/null
for i in 1 2 3; do measure "C_CreateObject of a token data object ($i)" 5 6 "mkdata $s m$i"; done
for i in 1 2; do
  h=$(ask 5 6 "mkdata $s d$i" | sed 's/.*handle=//')
  measure "C_DestroyObject of a token data object ($i)" 5 6 "destroy $s $h"
done
ask 5 6 exit >/dev/null
ask 3 4 exit >/dev/null
sleep 0.3
c0=$(commands)
t0=$(date +%s%N)
pkcs11-tool --module "$module" -L >/dev/null 2>&1
t1=$(date +%s%N)
report "pkcs11-tool -L alone" $(($(commands) - c0)) $(((t1 - t0) / 1000))
echo quit >&7
