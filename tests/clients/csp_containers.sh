#!/usr/bin/env bash
# Key containers made and deleted through r7k-csp on a personalised virtual token (the PIN given
# on the command line, or none with --silent), and the provider's algorithm list and random bytes.
set -euo pipefail
module=$1
build=$2
. "$(dirname "$0")/csp.bash"
. "$(dirname "$0")/vtoken.bash"

out=$(rcsp algs)
echo "$out"
[ "$(grep -c '^0x' <<<"$out")" -eq 16 ] || fail "sixteen algorithms expected"
grep -q '^0x2400 .* RSA_SIGN  *RSA Signature$' <<<"$out" || fail "RSA_SIGN is not first"
out=$(rcsp random 32)
[[ $out =~ ^[0-9a-f]{64}$ ]] || fail "random 32 gives no 32 bytes: $out"
out=$(rcsp random 0)
[ -z "$out" ] || fail "random 0 gives bytes"

[ "$(rcsp containers)" = "" ] || fail "a personalised token holds no containers"

# Named, and named by the provider (a GUID in upper-case hexadecimal).
[ "$(rcsp --silent --pin 12345678 new-container "Made by r7k-csp")" = "Made by r7k-csp" ] || fail "named container"
guid=$(rcsp --silent --pin 12345678 new-container)
[[ $guid =~ ^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$ ]] || fail "not a GUID: $guid"
# A reader-qualified name selects the token by its reader (named by pkcs11-tool, where it can load
# the module: not a sanitizer build's).
reader=
p11info=$(timeout 60 pkcs11-tool --module "$module" -L 2>&1 || true)
if command -v pkcs11-tool >/dev/null && ! grep -q "Failed to load pkcs11 module" <<<"$p11info"; then
  reader=$(sed -n 's/^Slot 0 ([^)]*): //p' <<<"$p11info")
  [ -n "$reader" ] || { echo "$p11info"; fail "no reader name"; }
fi
if [ -n "$reader" ]; then
  [ "$(rcsp --silent --pin 12345678 new-container "\\\\.\\$reader\\By reader")" = "By reader" ] ||
    fail "reader-qualified container"
  rcsp --silent "\\\\.\\$reader\\By reader" info >/dev/null || fail "the reader-qualified name does not open"
fi
out=$(rcsp containers)
echo "$out"
grep -qx "Made by r7k-csp" <<<"$out" && grep -qx "$guid" <<<"$out" || fail "the new containers are not listed"

expect_failure "CPAcquireContext failed: 0x8009000F NTE_EXISTS" --silent --pin 12345678 new-container "Made by r7k-csp"
# Silent and without a PIN, no dialog: the user is not logged in.
expect_failure "CPAcquireContext failed: 0x8010006F SCARD_W_CARD_NOT_AUTHENTICATED" --silent new-container Other
expect_failure "CPAcquireContext failed: 0x8010006F SCARD_W_CARD_NOT_AUTHENTICATED" --silent delete-container "$guid"

[ "$(rcsp --silent --pin 12345678 delete-container "$guid")" = "deleted $guid" ] || fail "delete"
expect_failure "CPAcquireContext failed: 0x80090016 NTE_BAD_KEYSET" --silent --pin 12345678 delete-container "$guid"
! rcsp containers | grep -qx "$guid" || fail "the deleted container is still listed"
rcsp containers | grep -qx "Made by r7k-csp" || fail "the other container went too"
echo "r7k-csp containers: ok"
