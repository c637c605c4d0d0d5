#!/usr/bin/env bash
# OpenSC's pkcs11-tool logs in, lists objects and mechanisms, changes PINs and initialises tokens
# through the built module: a personalised virtual token, and a blank one made usable by r7k-token.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
export R7K_ROOT=$(mktemp -d) R7K_NO_REAL_DEVICES=1
p11() { timeout 60 pkcs11-tool --module "$module" "$@" 2>&1; }
expect() {  # expect PATTERN OUTPUT WHAT
  grep -q -E "$1" <<<"$2" || { echo "$2"; echo "$3: no match for '$1'"; exit 1; }
}

start_token() {  # start_token PRESET NAME
  local fifo=$R7K_ROOT/$2.in
  mkfifo "$fifo"
  "$build/r7k-vtoken" --preset "$1" --name "$2" <"$fifo" >"$R7K_ROOT/$2.out" 2>&1 &
  eval "exec ${3}>\"$fifo\""
  for _ in $(seq 1 100); do grep -q ready "$R7K_ROOT/$2.out" && break; sleep 0.05; done
}
start_token personalised p 3
trap 'echo quit >&3 || true; exec 3>&-; wait || true; rm -rf "$R7K_ROOT"' EXIT

out=$(p11 --list-mechanisms)
expect "SHA1-RSA-PKCS" "$out" "mechanisms"
expect "SHA256, digest" "$out" "mechanisms"

out=$(p11 --login --pin 12345678 --list-objects) || { echo "$out"; echo "login and listing failed"; exit 1; }
out=$(p11 --login --pin 11111111 --list-objects) && { echo "$out"; echo "a wrong PIN was accepted"; exit 1; }
expect "CKR_PIN_INCORRECT" "$out" "wrong PIN"

out=$(p11 --login --pin 12345678 --change-pin --new-pin 23456789)
expect "PIN successfully changed" "$out" "change PIN"
out=$(p11 --login --pin 23456789 --change-pin --new-pin 12345678)
expect "PIN successfully changed" "$out" "change PIN back"

# A used token made anew: its store emptied, the label set, the user PIN left to the SO.
out=$(p11 --init-token --label "Fresh token" --so-pin 87654321)
expect "Token successfully initialized" "$out" "init token"
out=$(p11 -L)
expect "token label *: Fresh token" "$out" "label after init"
expect "user PIN to be changed" "$out" "flags after init"
out=$(p11 --login --pin 12345678 --list-objects) && { echo "$out"; echo "the old user PIN still works"; exit 1; }
out=$(p11 --init-pin --login --login-type so --so-pin 87654321 --new-pin 55556666)
expect "User PIN successfully initialized" "$out" "init PIN"
out=$(p11 --login --pin 55556666 --list-objects) || { echo "$out"; echo "login with the new PIN failed"; exit 1; }

# A blank token is not recognised until r7k-token initialises it.
echo quit >&3; exec 3>&-; wait || true
start_token blank b 4
trap 'echo quit >&4 || true; exec 4>&-; wait || true; rm -rf "$R7K_ROOT"' EXIT
out=$(p11 -L)
expect "token not recognized" "$out" "blank token"
out=$(p11 --init-token --label X --so-pin 87654321) && { echo "$out"; echo "C_InitToken on a blank token"; exit 1; }
expect "CKR_TOKEN_NOT_RECOGNIZED" "$out" "C_InitToken on a blank token"
out=$("$build/r7k-token" init "Virtual token" 87654321 12345678 2>&1)
expect "init: ok" "$out" "r7k-token init"
out=$(p11 -L)
expect "token label *: Virtual token" "$out" "label after r7k-token init"
out=$(p11 --login --pin 12345678 --list-objects) || { echo "$out"; echo "login after r7k-token init failed"; exit 1; }
echo "login clients: ok"
