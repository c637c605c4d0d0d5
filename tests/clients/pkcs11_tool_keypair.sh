#!/usr/bin/env bash
# An RSA-2048 key pair generated on a personalised virtual token through pkcs11-tool, listed, and
# deleted again.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
export R7K_ROOT=$(mktemp -d) R7K_NO_REAL_DEVICES=1
fifo=$R7K_ROOT/vtoken.in
mkfifo "$fifo"
"$build/r7k-vtoken" --preset personalised --name t <"$fifo" >"$R7K_ROOT/vtoken.out" 2>&1 &
vt=$!
exec 3>"$fifo"
cleanup() {
  echo quit >&3 || true
  exec 3>&-
  wait $vt || true
  rm -rf "$R7K_ROOT"
}
trap cleanup EXIT
for _ in $(seq 1 100); do grep -q ready "$R7K_ROOT/vtoken.out" && break; sleep 0.05; done
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }

rc=0
out=$(p11 --login --pin 12345678 --list-objects) || rc=$?
[ "$rc" -eq 0 ] || { echo "$out"; echo "login failed"; exit 1; }

out=$(p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 6b70 --label clientpair)
echo "$out"
out=$(p11 --login --pin 12345678 --list-objects)
echo "$out"
grep -q "Private Key Object; RSA" <<<"$out" || { echo "no private key listed"; exit 1; }
grep -q "Public Key Object; RSA 2048 bits" <<<"$out" || { echo "no 2048-bit public key listed"; exit 1; }
grep -q "clientpair" <<<"$out" || { echo "the label is not listed"; exit 1; }

p11 --login --pin 12345678 --delete-object --type privkey --id 6b70
out=$(p11 --login --pin 12345678 --list-objects)
echo "$out"
! grep -q "Private Key Object" <<<"$out" || { echo "the deleted private key is still listed"; exit 1; }
echo "pkcs11-tool key pair: ok"
