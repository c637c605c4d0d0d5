#!/usr/bin/env bash
# The provider driven through r7k-csp on a prepared virtual token, checked with OpenSSL: hash values
# equal openssl dgst's; the user store gives the containers' exchange certificates; signatures by a
# container's exchange and signature keys verify with its certificates, and the provider verifies
# them back; failures and usage errors answer as documented.
set -euo pipefail
module=$1
build=$2
. "$(dirname "$0")/csp.bash"

# A token prepared with containers, in a process of its own under a fresh root.
prepared_token=1
. "$(dirname "$0")/vtoken.bash"
grep -q ready "$R7K_ROOT/vtoken.out" || { cat "$R7K_ROOT/vtoken.out"; echo "the token did not start"; exit 1; }
work=$R7K_ROOT/work
mkdir "$work"

main=6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B
prepared=$R7K_ROOT/prepared

out=$(rcsp info)
echo "$out"
grep -qx "name: Brisca R7K CSP v1.0" <<<"$out" || fail "wrong provider name"
grep -qx "type: 1 (PROV_RSA_FULL)" <<<"$out" || fail "wrong provider type"

out=$(rcsp containers)
echo "$out"
grep -qx "$main" <<<"$out" && grep -qx "Second container" <<<"$out" || fail "the containers are not listed"

# Hash values: empty, short, and longer than the pieces the file is read in; from a file and
# from standard input.
: >"$work/empty"
printf 'The quick brown fox jumps over the lazy dog' >"$work/short"
head -c 200007 /dev/urandom >"$work/long"
for file in empty short long; do
  for alg in MD5 SHA1 SHA256 SHA384 SHA512; do
    want=$(openssl dgst -"${alg,,}" -r "$work/$file" | cut -d' ' -f1)
    got=$(rcsp hash "$alg" "$work/$file")
    [ "$got" = "$want" ] || fail "$alg of $file: r7k-csp $got, openssl $want"
  done
done
got=$(rcsp hash SHA256 - <"$work/long")
[ "$got" = "$(openssl dgst -sha256 -r "$work/long" | cut -d' ' -f1)" ] || fail "SHA256 of standard input differs"
echo "hash values: ok"

# The user store: one certificate per exchange pair, each written as DER and PEM.
out=$(rcsp certs --out "$work/certs")
echo "$out"
[ "$(grep -c '^certificate ' <<<"$out")" -eq 2 ] || fail "the store should hold the two exchange certificates"
number=$(grep -B2 "^  container: $main\$" <<<"$out" | sed -n 's/^certificate \([0-9]*\)$/\1/p')
[ -n "$number" ] || fail "no certificate of $main"
grep -A1 "^certificate $number\$" <<<"$out" | grep -q "subject: .*CN = $main exchange" || fail "wrong subject"
grep -A3 "^certificate $number\$" <<<"$out" | grep -qx "  key spec: 1 (exchange)" || fail "wrong key spec"
cmp "$work/certs/cert$number.der" "$prepared/$main.exchange.der" || fail "the store's certificate differs"
openssl x509 -in "$work/certs/cert$number.pem" -noout || fail "the PEM file does not read"
cert=$work/certs/cert$number.pem

# Signatures with the exchange key: SHA-1 and MD5, checked by OpenSSL both ways and by the provider.
for alg in SHA1 MD5; do
  out=$(rcsp --silent --pin 12345678 --container "$main" sign "$alg" "$work/long" --out "$work/sig.$alg")
  echo "$out"
  openssl x509 -in "$cert" -pubkey -noout >"$work/exchange.pub"
  openssl dgst -"${alg,,}" -verify "$work/exchange.pub" -signature "$work/sig.$alg" "$work/long" ||
    fail "openssl dgst rejects the $alg signature"
  openssl dgst -"${alg,,}" -binary "$work/long" >"$work/digest.$alg"
  openssl pkeyutl -verify -certin -inkey "$cert" -pkeyopt digest:"${alg,,}" -in "$work/digest.$alg" \
    -sigfile "$work/sig.$alg" || fail "openssl pkeyutl rejects the $alg signature"
  rcsp --silent --container "$main" verify "$alg" "$work/long" "$work/sig.$alg" || fail "the provider rejects it"
done

# The provider's own byte order is the reverse; the PIN may come on standard input.
echo 12345678 | rcsp --silent --pin-stdin --container "$main" sign SHA1 "$work/short" --capi-order \
  --out "$work/sig.capi" >/dev/null
rcsp --silent --pin 12345678 --container "$main" sign SHA1 "$work/short" --out "$work/sig.big" >/dev/null
[ "$(xxd -p -c1 "$work/sig.capi" | tac | tr -d '\n')" = "$(xxd -p -c1 "$work/sig.big" | tr -d '\n')" ] ||
  fail "--capi-order is not the byte-reversed signature"
rcsp --silent --container "$main" verify SHA1 "$work/short" "$work/sig.capi" --capi-order || fail "capi order rejected"

# Without the hash OID the block is the bare hash value.
rcsp --silent --pin 12345678 --container "$main" sign SHA1 "$work/short" --no-hash-oid --out "$work/sig.bare" >/dev/null
openssl pkeyutl -verifyrecover -certin -inkey "$cert" -in "$work/sig.bare" -out "$work/recovered"
cmp "$work/recovered" <(openssl dgst -sha1 -binary "$work/short") || fail "--no-hash-oid signed more than the value"

# The signature key of the same container, with its own certificate (not in the user store).
rcsp --silent --pin 12345678 --container "$main" sign SHA1 "$work/short" --key signature \
  --out "$work/sig.sign" >/dev/null
openssl dgst -sha1 -verify <(openssl x509 -in "$prepared/$main.signature.pem" -pubkey -noout) \
  -signature "$work/sig.sign" "$work/short" || fail "openssl rejects the signature key's signature"
rcsp --silent --container "$main" verify SHA1 "$work/short" "$work/sig.sign" --key signature ||
  fail "the provider rejects the signature key's signature"
echo "signatures: ok"

# Failures: a changed file, a hash the provider does not sign, a container that is not there.
printf 'x' >>"$work/short"
expect_failure "CPVerifySignature failed: 0x80090006 NTE_BAD_SIGNATURE" \
  --silent --container "$main" verify SHA1 "$work/short" "$work/sig.big"
expect_failure "CPSignHash failed: 0x80090008 NTE_BAD_ALGID" \
  --silent --pin 12345678 --container "$main" sign SHA256 "$work/short" --out "$work/never"
[ ! -e "$work/never" ] || fail "a failed signature wrote its file"
expect_failure "CPAcquireContext failed: 0x80090016 NTE_BAD_KEYSET" --silent --container "No such container" info
expect_failure "CPSetProvParam failed: 0x8010006B SCARD_W_WRONG_CHV" \
  --silent --pin 11111111 --container "$main" sign SHA1 "$work/short" --out "$work/never"

# The trace names every call and never shows the PIN.
text=$(rcsp -v --silent --pin 12345678 --container "$main" sign SHA1 "$work/short" --out "$work/sig.v" 2>&1)
for call in CPAcquireContext CPSetProvParam CPCreateHash CPHashData CPSignHash CPDestroyHash CPReleaseContext; do
  grep -q "^r7k-csp: $call(.*) -> TRUE, last error 0x" <<<"$text" || { echo "$text"; fail "$call is not traced"; }
done
! grep -q 12345678 <<<"$text" || fail "the trace shows the PIN"

# Usage errors: status 2 and the usage text.
for args in "" "hash" "hash SHA3 $work/short" "sign SHA1 $work/short" "random x" "info --key exchange" \
            "--pin 1 --pin-stdin info" "frobnicate"; do
  rc=0
  # shellcheck disable=SC2086
  text=$(rcsp $args 2>&1 </dev/null) || rc=$?
  [ "$rc" -eq 2 ] || fail "'$args': exit status $rc instead of 2"
  grep -q "^usage: r7k-csp" <<<"$text" || fail "'$args': no usage text"
done
echo "r7k-csp hash and sign: ok"
