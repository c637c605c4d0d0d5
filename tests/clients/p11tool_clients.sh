#!/usr/bin/env bash
# GnuTLS's p11tool against a personalised virtual token with an RSA-2048 key pair generated on it:
# the token and its public objects listed without a login, the private key too after one, and
# --test-sign of the key (a signature checked against the private key's values and the token's public
# key), the PIN given through GNUTLS_PIN.
set -euo pipefail
module=$1
build=$2
for c in pkcs11-tool p11tool; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
. "$(dirname "$0")/vtoken.bash"
fail() { echo "FAIL: $*"; exit 1; }
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
gt() { timeout 120 p11tool --provider "$module" "$@" 2>&1; }

p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 7e01 --label gnutlskey >/dev/null ||
  fail "key pair generation"

out=$(gt --list-tokens) || { echo "$out"; fail "--list-tokens"; }
echo "$out"
grep -q "Label: Virtual token" <<<"$out" || fail "the token is not listed"
grep -q "Flags: .*Requires login" <<<"$out" || fail "the token does not ask for a login"

out=$(gt --list-all) || { echo "$out"; fail "--list-all"; }
echo "$out"
grep -q "Type: Public key (RSA-2048)" <<<"$out" || fail "the public key is not listed"
grep -q "ID: 7e:01" <<<"$out" || fail "the key's id is not listed"
grep -q "Private key" <<<"$out" && fail "a private key listed without a login"

export GNUTLS_PIN=12345678
out=$(gt --login --list-all) || { echo "$out"; fail "--login --list-all"; }
echo "$out"
grep -q "Type: Private key (RSA-2048)" <<<"$out" || fail "the private key is not listed after a login"

out=$(gt --login --test-sign "pkcs11:object=gnutlskey;type=private") || { echo "$out"; fail "--test-sign"; }
echo "$out"
grep -q "Signing using RSA-SHA256... ok" <<<"$out" || fail "no signature"
grep -q "Verifying against public key in the token... ok" <<<"$out" || fail "the token's public key refused the signature"
# A wrong PIN: no signature, and the right PIN still works after it.
out=$(GNUTLS_PIN=87654321 gt --login --test-sign "pkcs11:object=gnutlskey;type=private" </dev/null) &&
  { echo "$out"; fail "signed with a wrong PIN"; }
p11 --login --pin 12345678 --list-objects >/dev/null || fail "the right PIN was refused after a wrong one"
echo "p11tool: ok"
