#!/usr/bin/env bash
# NSS against the module with objects on the token: an RSA-2048 key pair generated on a personalised
# virtual token, a certificate for its public key (issued by a scratch OpenSSL authority) written to
# the token under the key's id, then the module registered into scratch NSS databases, once with
# modutil and once with HVMozillaPlugin, and the certificate and the key listed by certutil from the
# token after a login with a PIN file.
set -euo pipefail
module=$1
build=$2
for c in pkcs11-tool certutil modutil openssl; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
. "$(dirname "$0")/vtoken.bash"
fail() { echo "FAIL: $*"; exit 1; }
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
d=$R7K_ROOT

p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 4e53 >/dev/null ||
  fail "key pair generation"
p11 --read-object --type pubkey --id 4e53 -o "$d/pub.der" >/dev/null || fail "reading the public key"
openssl pkey -pubin -inform DER -in "$d/pub.der" -out "$d/pub.pem"
# A scratch authority issues a certificate for the token's public key.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -subj "/CN=Scratch CA" \
  -days 30 2>/dev/null
openssl req -new -key "$d/ca.key" -subj "/CN=Token Holder" -out "$d/holder.csr" 2>/dev/null
openssl x509 -req -in "$d/holder.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 30 \
  -force_pubkey "$d/pub.pem" -outform DER -out "$d/holder.der" 2>/dev/null
out=$(p11 --login --pin 12345678 --write-object "$d/holder.der" --type cert --id 4e53 --label nsscert) ||
  { echo "$out"; fail "writing the certificate"; }
out=$(p11 --list-objects)
echo "$out"
grep -q "Certificate Object" <<<"$out" || fail "the certificate is not on the token"

label=$(p11 --list-token-slots | sed -n 's/^ *token label *: *//p' | head -1 | sed 's/ *$//')
[ -n "$label" ] || fail "no token label"
echo 12345678 >"$d/pin.txt"

# Checks one NSS database with the module registered: the token's certificate and key as NSS lists them.
check_db() {
  local db=$1 out
  out=$(timeout 120 certutil -L -d "sql:$db" -h all -f "$d/pin.txt" 2>&1) || { echo "$out"; fail "certutil -L ($db)"; }
  echo "$out"
  grep -q "^$label:nsscert " <<<"$out" || fail "the token's certificate is not listed ($db)"
  # The certificate NSS reads from the token is the one written there.
  timeout 120 certutil -L -d "sql:$db" -h "$label" -f "$d/pin.txt" -n "$label:nsscert" -r >"$d/read.der" 2>/dev/null ||
    fail "certutil cannot read the certificate back ($db)"
  cmp -s "$d/holder.der" "$d/read.der" || fail "the certificate read back differs ($db)"
  out=$(timeout 120 certutil -K -d "sql:$db" -h "$label" -f "$d/pin.txt" 2>&1) || { echo "$out"; fail "certutil -K ($db)"; }
  echo "$out"
  # The key has no label of its own: NSS names it by the certificate it finds through the id.
  grep -E "^<[ 0-9]+> rsa .*$label:nsscert\$" <<<"$out" >/dev/null ||
    fail "the token's key is not listed with its certificate ($db)"
  # Without the PIN NSS sees no private key.
  out=$(timeout 120 certutil -K -d "sql:$db" -h "$label" -f /dev/null 2>&1 || true)
  grep -q "$label:nsscert" <<<"$out" && fail "the key was listed without a login ($db)"
  return 0
}

# modutil registration.
mkdir "$d/m"
certutil -N -d "sql:$d/m" --empty-password
timeout 120 modutil -force -dbdir "sql:$d/m" -add r7k -libfile "$module" >/dev/null 2>&1 || fail "modutil -add"
out=$(timeout 120 modutil -dbdir "sql:$d/m" -list 2>&1)
echo "$out"
grep -A6 "r7k" <<<"$out" | grep -q "status: loaded" || fail "modutil did not load the module"
grep -q "token: $label" <<<"$out" || fail "modutil does not show the token"
check_db "$d/m"

# The project's own registration tool.
if [ -x "$build/HVMozillaPlugin" ]; then
  mkdir "$d/h"
  certutil -N -d "sql:$d/h" --empty-password
  err=$(timeout 120 "$build/HVMozillaPlugin" -profile "$d/h" -InstallPKCS11 "R7K Token" "$module" 2>&1 >/dev/null) ||
    fail "HVMozillaPlugin failed: $err"
  [ -z "$err" ] || fail "HVMozillaPlugin reported: $err"
  timeout 120 modutil -dbdir "sql:$d/h" -list 2>&1 | grep -q "R7K Token" || fail "HVMozillaPlugin did not register"
  check_db "$d/h"
fi
echo "NSS with token objects: ok"
