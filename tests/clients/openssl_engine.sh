#!/usr/bin/env bash
# The OpenSSL pkcs11 engine with a key generated on a personalised virtual token: a SHA-256 signature
# made by `openssl pkeyutl -engine pkcs11 -keyform engine -sign` through a pkcs11: URI (PIN in the URI)
# and verified by OpenSSL against the token's public key, and a self-signed certificate made by
# `openssl req` with the token key that OpenSSL verifies. The token's private keys ask for a login
# before each use (CKA_ALWAYS_AUTHENTICATE); the engine then asks for the PIN again on the terminal,
# so the commands run under `script` with the PIN as the terminal's input.
set -euo pipefail
module=$1
build=$2
for c in pkcs11-tool openssl script; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
[ -f "$engine" ] || { echo "the OpenSSL pkcs11 engine is missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"
fail() { echo "FAIL: $*"; exit 1; }
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
d=$R7K_ROOT
# Runs a command on a terminal of its own that answers the PIN prompt.
on_tty() { printf '12345678\n' | timeout 120 script -qec "$1" /dev/null 2>&1; }

# The engine is given our module through its own configuration file.
cat >"$d/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
init = 0
[req]
distinguished_name = dn
[dn]
CNF
export OPENSSL_CONF=$d/openssl.cnf

p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 5e01 --label enginekey >/dev/null ||
  fail "key pair generation"
p11 --read-object --type pubkey --id 5e01 -o "$d/pub.der" >/dev/null || fail "reading the public key"
openssl pkey -pubin -inform DER -in "$d/pub.der" -out "$d/pub.pem"
key="pkcs11:object=enginekey;id=%5e%01;type=private;pin-value=12345678"

head -c 5000 /dev/urandom >"$d/data"
openssl dgst -sha256 -binary -out "$d/hash" "$d/data"
out=$(on_tty "openssl pkeyutl -engine pkcs11 -keyform engine -inkey '$key' -sign -pkeyopt digest:sha256 \
  -in '$d/hash' -out '$d/sig'") || { echo "$out"; fail "the engine did not sign"; }
[ "$(stat -c %s "$d/sig")" -eq 256 ] || fail "the signature is not 256 bytes"
openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$d/data" || fail "OpenSSL refused the signature"
# A changed message does not verify.
printf x >>"$d/data"
openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$d/data" >/dev/null 2>&1 &&
  fail "a changed message verified"

# A self-signed certificate made with the token key.
out=$(on_tty "openssl req -new -x509 -engine pkcs11 -keyform engine -key '$key' -sha256 \
  -subj '/CN=Engine Holder' -days 30 -out '$d/self.pem'") || { echo "$out"; fail "openssl req with the token key"; }
openssl verify -CAfile "$d/self.pem" "$d/self.pem" || fail "the self-signed certificate does not verify"
cmp -s <(openssl x509 -in "$d/self.pem" -noout -pubkey) "$d/pub.pem" || fail "the certificate holds another key"
echo "OpenSSL pkcs11 engine: ok"
