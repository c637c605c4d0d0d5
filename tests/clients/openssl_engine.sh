#!/usr/bin/env bash
# The OpenSSL pkcs11 engine with a key generated on a personalised virtual token, the PIN given once
# in the key's pkcs11: URI: a SHA-256 signature made by `openssl pkeyutl -engine pkcs11 -keyform
# engine -sign` and verified by OpenSSL against the token's public key, a self-signed certificate
# made by `openssl req` with the token key, and a CMS message signed twice in one process (two
# signers, one key). Every command runs without a terminal, so a PIN prompt would fail it; the
# engine reaches the module through OpenSC's pkcs11-spy, whose log shows one login per process.
set -euo pipefail
module=$1
build=$2
for c in pkcs11-tool openssl setsid; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
[ -f "$engine" ] || { echo "the OpenSSL pkcs11 engine is missing"; exit 77; }
spy=$(ls /usr/lib/*/pkcs11-spy.so /usr/lib/*/pkcs11/pkcs11-spy.so 2>/dev/null | head -1 || true)
[ -n "$spy" ] || { echo "OpenSC's pkcs11-spy is missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"
fail() { echo "FAIL: $*"; exit 1; }
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
d=$R7K_ROOT
# Runs an engine command with no terminal and a fresh call log; `logins` then counts its C_Login calls.
engine_run() {
  rm -f "$d/spy.log"
  timeout 120 setsid -w "$@" </dev/null 2>&1
}
logins() { grep -c '^[0-9]*: C_Login$' "$d/spy.log" || true; }
one_login() {
  [ "$(logins)" -eq 1 ] || fail "$1: $(logins) logins instead of one"
  ! grep -q CKU_CONTEXT_SPECIFIC "$d/spy.log" || fail "$1: a login per operation"
}

# The engine is given our module through its own configuration file.
pkcs11_engine_conf "$d/openssl.cnf" "$engine" "$spy" <<CNF
[req]
distinguished_name = dn
[dn]
CNF
export OPENSSL_CONF=$d/openssl.cnf PKCS11SPY=$module PKCS11SPY_OUTPUT=$d/spy.log

p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 5e01 --label enginekey >/dev/null ||
  fail "key pair generation"
p11 --read-object --type pubkey --id 5e01 -o "$d/pub.der" >/dev/null || fail "reading the public key"
openssl pkey -pubin -inform DER -in "$d/pub.der" -out "$d/pub.pem"
key="pkcs11:object=enginekey;id=%5e%01;type=private;pin-value=12345678"

head -c 5000 /dev/urandom >"$d/data"
openssl dgst -sha256 -binary -out "$d/hash" "$d/data"
out=$(engine_run openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$key" -sign -pkeyopt digest:sha256 \
  -in "$d/hash" -out "$d/sig") || { echo "$out"; fail "the engine did not sign"; }
one_login "openssl pkeyutl"
[ "$(stat -c %s "$d/sig")" -eq 256 ] || fail "the signature is not 256 bytes"
openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$d/data" || fail "OpenSSL refused the signature"
# A changed message does not verify.
printf x >>"$d/data"
openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$d/data" >/dev/null 2>&1 &&
  fail "a changed message verified"

# A self-signed certificate made with the token key.
out=$(engine_run openssl req -new -x509 -engine pkcs11 -keyform engine -key "$key" -sha256 \
  -subj '/CN=Engine Holder' -days 30 -out "$d/self.pem") || { echo "$out"; fail "openssl req with the token key"; }
one_login "openssl req"
openssl verify -CAfile "$d/self.pem" "$d/self.pem" || fail "the self-signed certificate does not verify"
cmp -s <(openssl x509 -in "$d/self.pem" -noout -pubkey) "$d/pub.pem" || fail "the certificate holds another key"

# Two signatures in one process: a CMS message with two signers of the one token key, the second
# holding a certificate that a scratch authority issued for the token's public key.
OPENSSL_CONF=/dev/null openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
  -subj "/CN=Scratch CA" -days 30 2>/dev/null
OPENSSL_CONF=/dev/null openssl x509 -new -CA "$d/ca.pem" -CAkey "$d/ca.key" -force_pubkey "$d/pub.pem" \
  -subj "/CN=Second Holder" -days 30 -out "$d/second.pem" || fail "the scratch authority did not issue"
printf 'signed twice\n' >"$d/message"
out=$(engine_run openssl cms -sign -engine pkcs11 -keyform engine -md sha256 -binary -nodetach -in "$d/message" \
  -outform DER -out "$d/message.p7s" -signer "$d/self.pem" -inkey "$key" -signer "$d/second.pem" -inkey "$key") ||
  { echo "$out"; fail "openssl cms with two signers"; }
[ "$(grep -c '^[0-9]*: C_Sign$' "$d/spy.log")" -eq 2 ] || fail "openssl cms did not sign twice on the token"
one_login "openssl cms"
cat "$d/self.pem" "$d/ca.pem" >"$d/trusted.pem"
OPENSSL_CONF=/dev/null openssl cms -verify -inform DER -in "$d/message.p7s" -CAfile "$d/trusted.pem" \
  -out "$d/message.back" || fail "OpenSSL refused the two signatures"
cmp -s "$d/message" "$d/message.back" || fail "the signed content differs"
[ "$(OPENSSL_CONF=/dev/null openssl cms -cmsout -print -inform DER -in "$d/message.p7s" | grep -c 'signatureAlgorithm:')" -eq 2 ] ||
  fail "the message does not hold two signatures"
echo "OpenSSL pkcs11 engine: ok"
