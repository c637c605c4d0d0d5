#!/usr/bin/env bash
# The token that r7k_csp_prepare makes (key containers with RSA pairs and certificates, as the
# provider fills them) through NSS and OpenSC: registered into a scratch NSS database with modutil,
# `certutil -L` lists every certificate of the token under its label (and reads back the bytes the
# preparation wrote), `certutil -K` lists every key with its certificate, none orphaned; and
# `pkcs11-tool --test --login` finds nothing wrong but the documented C_GenerateRandom deviation.
set -euo pipefail
module=$1
build=$2
for c in pkcs11-tool certutil modutil openssl; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
[ -x "$build/r7k_csp_prepare" ] || { echo "r7k_csp_prepare missing"; exit 77; }
prepared_token=1
. "$(dirname "$0")/vtoken.bash"
fail() { echo "FAIL: $*"; exit 1; }
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
d=$R7K_ROOT

label=$(p11 --list-token-slots | sed -n 's/^ *token label *: *//p' | head -1 | sed 's/ *$//')
[ -n "$label" ] || fail "no token label"
echo 12345678 >"$d/pin.txt"
mkdir "$d/db"
certutil -N -d "sql:$d/db" --empty-password
timeout 120 modutil -force -dbdir "sql:$d/db" -add r7k -libfile "$module" >/dev/null 2>&1 || fail "modutil -add"

listed=$(timeout 120 certutil -L -d "sql:$d/db" -h all -f "$d/pin.txt" 2>&1) || { echo "$listed"; fail "certutil -L"; }
echo "$listed"
keys=$(timeout 120 certutil -K -d "sql:$d/db" -h "$label" -f "$d/pin.txt" 2>&1) || { echo "$keys"; fail "certutil -K"; }
echo "$keys"
grep -q "(orphan)" <<<"$keys" && fail "certutil -K shows keys without their certificate"

# Each certificate the preparation wrote on the first token: listed under the provider's label "<subject>'s <issuer> ID",
# read back unchanged, and its key listed under the same name.
for cert in 6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B.exchange 6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B.signature \
  "Second container.exchange" "Signature only.signature"; do
  der="$d/prepared/$cert.der"
  cn=$(openssl x509 -inform DER -in "$der" -noout -subject -nameopt sep_multiline,utf8 | sed -n 's/^ *CN=//p')
  nick="$label:$cn's Test CA ID"
  grep -qF "$nick " <<<"$listed" || fail "certutil -L does not list $nick"
  timeout 120 certutil -L -d "sql:$d/db" -h "$label" -f "$d/pin.txt" -n "$nick" -r >"$d/read.der" 2>/dev/null ||
    fail "certutil cannot read $nick back"
  cmp -s "$der" "$d/read.der" || fail "$nick read back differs"
  grep -E "^<[ 0-9]+> rsa " <<<"$keys" | grep -qF " $cn's Test CA ID" || fail "certutil -K does not list the key of $nick"
done
[ "$(grep -c "^$label:" <<<"$listed")" -eq 4 ] || fail "certutil -L lists other than the 4 certificates"
[ "$(grep -cE '^<[ 0-9]+> rsa ' <<<"$keys")" -eq 4 ] || fail "certutil -K does not list the 4 keys"

# pkcs11-tool --test: every key signs, verifies and (an exchange key) decrypts with its own public key.
# Its exit status is 0 whatever it finds, so its output is read; two lines are expected, as on the
# main road: C_GenerateRandom of 0 bytes answers CKR_ARGUMENTS_BAD (by design), and CKM_RSA_PKCS has
# no multi-part signing (read as a warning).
out=$(p11 --login --pin 12345678 --test) || { echo "$out"; fail "pkcs11-tool --test ended with an error"; }
echo "$out"
grep -q "Decryption (currently only for RSA)" <<<"$out" || fail "--test did not reach its end"
errors=$(grep -E "ERR|error|FAILED|failed" <<<"$out" | grep -v -x "1 errors" |
  grep -v -F "C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD" |
  grep -v -F "C_SignUpdate failed: rv = CKR_FUNCTION_NOT_SUPPORTED" || true)
[ -z "$errors" ] || fail "unexpected: $errors"
grep -q "^1 errors" <<<"$out" || fail "--test counted other errors"
[ "$(grep -c 'testing key [0-9]' <<<"$out")" -ge 12 ] || fail "--test did not try the 4 keys"
echo "NSS and pkcs11-tool on the prepared token: ok"
