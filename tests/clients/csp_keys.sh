#!/usr/bin/env bash
# The provider's keys through r7k-csp on a prepared virtual token (token 2, which has free key
# files), checked with OpenSSL: a signature pair generated on the token, its public key exported as
# PEM, a signature verified by openssl pkeyutl; a certificate issued for that key by a throwaway CA,
# set and read back (certificates for other keys refused, the set one kept); session keys from
# blobs encrypting and decrypting in chunks against openssl enc, both ways; simple blobs wrapped to
# the container's key and to an OpenSSL key, and unwrapped; failures and usage errors.
set -euo pipefail
module=$1
build=$2
. "$(dirname "$0")/csp.bash"
command -v xxd >/dev/null || { echo "xxd missing"; exit 77; }

prepared_token=2
. "$(dirname "$0")/vtoken.bash"
grep -q ready "$R7K_ROOT/vtoken.out" || { cat "$R7K_ROOT/vtoken.out"; echo "the token did not start"; exit 1; }
work=$R7K_ROOT/work
mkdir "$work"

big=Big  # the default container: a 2048-bit exchange pair, no signature pair
two="Token two container"
user() { rcsp --silent --pin 12345678 "$@"; }
der() { openssl x509 -in "$1" -outform DER; }

# ---- A signature pair generated on the token, its public key, a signature OpenSSL verifies.
expect_failure "CPGetUserKey failed: 0x8009000D NTE_NO_KEY" --silent --container "$big" user-key signature
expect_failure "CPGenKey failed: 0x8010006F SCARD_W_CARD_NOT_AUTHENTICATED" --silent --container "$big" genkey signature
out=$(user --container "$big" genkey signature --bits 1024)
echo "$out"
grep -qx "generated a 1024-bit signature key pair in container $big" <<<"$out" || fail "no signature pair reported"
out=$(rcsp --silent --container "$big" user-key signature)
echo "$out"
grep -qx "algorithm: 0x2400 (CALG_RSA_SIGN)" <<<"$out" && grep -qx "bits: 1024" <<<"$out" &&
  grep -qx "certificate: none" <<<"$out" || fail "user-key does not describe the new pair"

rcsp --silent --container "$big" export-pub signature --out "$work/sig.blob" --pem "$work/sig.pub"
openssl pkey -pubin -in "$work/sig.pub" -noout -text | grep -q "Public-Key: (1024 bit)" || fail "the PEM is no 1024-bit key"
# The blob: type 6, version 2, CALG_RSA_KEYX for either pair, "RSA1", 1024 bits, exponent 65537,
# then the PEM's modulus little-endian.
[ "$(head -c 20 "$work/sig.blob" | xxd -p -c 20)" = 0602000000a40000525341310004000001000100 ] ||
  fail "wrong public-key blob header: $(head -c 20 "$work/sig.blob" | xxd -p -c 20)"
modulus=$(openssl rsa -pubin -in "$work/sig.pub" -noout -modulus | sed 's/^Modulus=//' | tr 'A-F' 'a-f')
[ "$(tail -c +21 "$work/sig.blob" | xxd -p -c1 | tac | tr -d '\n')" = "$modulus" ] || fail "the blob's modulus differs"

head -c 70001 /dev/urandom >"$work/document"
user --container "$big" sign SHA1 "$work/document" --key signature --out "$work/document.sig" >/dev/null
openssl dgst -sha1 -binary "$work/document" >"$work/document.sha1"
openssl pkeyutl -verify -pubin -inkey "$work/sig.pub" -pkeyopt digest:sha1 -in "$work/document.sha1" \
  -sigfile "$work/document.sig" || fail "openssl pkeyutl rejects the new pair's signature"
echo "generated signature pair: ok"

# ---- Its certificate, issued by a throwaway CA; certificates for other keys are refused.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Throwaway CA" \
  -days 2 2>/dev/null
issue() {  # issue PUBKEY SUBJECT OUT
  openssl req -new -key "$work/ca.key" -subj "$2" -out "$work/req.csr"
  openssl x509 -req -in "$work/req.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -force_pubkey "$1" -days 2 -out "$3" 2>/dev/null
}
issue "$work/sig.pub" "/CN=Big signer/O=R7K tests" "$work/sig.cert.pem"
openssl x509 -in "$work/sig.cert.pem" -outform DER -out "$work/sig.cert.der"
# Set as DER; read back as PEM and as DER.
out=$(user --container "$big" set-cert signature "$work/sig.cert.der")
echo "$out"
grep -q "^certificate of the signature pair set: CN = Big signer" <<<"$out" || fail "set-cert reported no subject"
rcsp --silent --container "$big" get-cert signature --out "$work/back.pem" >/dev/null
rcsp --silent --container "$big" get-cert signature --out "$work/back.der" >/dev/null
cmp "$work/back.der" "$work/sig.cert.der" || fail "get-cert gives another certificate (DER)"
cmp <(der "$work/back.pem") "$work/sig.cert.der" || fail "get-cert gives another certificate (PEM)"
openssl verify -CAfile "$work/ca.pem" "$work/back.pem" || fail "the certificate read back does not verify"
rcsp --silent --container "$big" user-key signature | grep -qx "certificate: $(stat -c %s "$work/sig.cert.der") bytes" ||
  fail "user-key does not see the certificate"

openssl genrsa -out "$work/other.pem" 1024 2>/dev/null
openssl pkey -in "$work/other.pem" -pubout -out "$work/other.pub"
issue "$work/other.pub" "/CN=Someone else" "$work/other.cert.pem"
printf 'not a certificate' >"$work/junk.pem"
while IFS='|' read -r cert want; do
  expect_failure "$want" --silent --pin 12345678 --container "$big" set-cert signature "$work/$cert"
  rcsp --silent --container "$big" get-cert signature --out "$work/still.der" >/dev/null
  cmp "$work/still.der" "$work/sig.cert.der" || fail "a refused certificate ($cert) replaced the set one"
done <<'EOF'
ca.pem|CPSetKeyParam failed: 0x80090020 NTE_FAIL
other.cert.pem|CPSetKeyParam failed: 0x80090003 NTE_BAD_KEY
EOF
expect_failure "r7k-csp: $work/junk.pem holds no certificate OpenSSL can read (PEM or DER)" \
  --silent --container "$big" set-cert signature "$work/junk.pem"
expect_failure "CPGetUserKey failed: 0x8009000D NTE_NO_KEY" --silent --container "$two" get-cert signature \
  --out "$work/none.der"
[ ! -e "$work/none.der" ] || fail "a failed get-cert wrote its file"
echo "certificates: ok"

# ---- Session keys from plain-text key blobs (type 8) against openssl enc, both ways.
# Keys made by the provider (exportable) and one made by OpenSSL, imported as a blob.
user genkey AES128 --exportable --out "$work/aes128.blob" | grep -qx "key: AES128 (ALG_ID 0x660E), 128 bits, block 128 bits" ||
  fail "genkey AES128 describes another key"
user genkey 3DES --exportable --out "$work/3des.blob" >/dev/null
{ printf '\x08\x02\x00\x00\x10\x66\x00\x00\x20\x00\x00\x00'; openssl rand 32; } >"$work/aes256.blob"
keyhex() { tail -c +13 "$1" | xxd -p -c 64; }
[ "$(stat -c %s "$work/aes128.blob")" -eq 28 ] && [ "$(head -c 12 "$work/aes128.blob" | xxd -p)" = 080200000e66000010000000 ] ||
  fail "wrong plain-text key blob: $(xxd -p "$work/aes128.blob")"
[ "$(stat -c %s "$work/3des.blob")" -eq 36 ] || fail "the 3DES blob is not 12 + 24 bytes"

: >"$work/p0"
head -c 15 /dev/urandom >"$work/p15"
head -c 16 /dev/urandom >"$work/p16"
head -c 100003 /dev/urandom >"$work/p100003"
# cipher | blob | openssl cipher | mode | IV | chunk (empty: the default)
while IFS='|' read -r cipher blob ossl mode iv chunk; do
  opts=(--key-blob "$work/$blob" --mode "$mode")
  ivopt=()
  [ -n "$iv" ] && { opts+=(--iv "$iv"); ivopt=(-iv "$iv"); }
  [ -n "$chunk" ] && opts+=(--chunk "$chunk")
  for size in 0 15 16 100003; do
    plain=$work/p$size
    user encrypt "$cipher" "${opts[@]}" "$plain" "$work/ct" >/dev/null
    openssl enc -d "-$ossl" -K "$(keyhex "$work/$blob")" "${ivopt[@]}" -in "$work/ct" -out "$work/pt" ||
      fail "openssl cannot decrypt $cipher $mode (chunk $chunk) of $size bytes"
    cmp "$work/pt" "$plain" || fail "$cipher $mode (chunk $chunk) of $size bytes: openssl decrypts another text"
    openssl enc "-$ossl" -K "$(keyhex "$work/$blob")" "${ivopt[@]}" -in "$plain" -out "$work/ct"
    user decrypt "$cipher" "${opts[@]}" "$work/ct" "$work/pt" >/dev/null
    cmp "$work/pt" "$plain" || fail "$cipher $mode (chunk $chunk): openssl's ciphertext of $size bytes decrypts wrongly"
  done
  echo "$cipher $mode chunk ${chunk:-default}: ok"
done <<'EOF'
AES128|aes128.blob|aes-128-cbc|cbc|000102030405060708090a0b0c0d0e0f|1000
AES128|aes128.blob|aes-128-cbc|cbc|f0e1d2c3b4a5968778695a4b3c2d1e0f|
3DES|3des.blob|des-ede3-cbc|cbc|0102030405060708|8
3DES|3des.blob|des-ede3-cbc|cbc|a1b2c3d4e5f60718|13
AES256|aes256.blob|aes-256-cbc|cbc|00000000000000000000000000000000|16
AES128|aes128.blob|aes-128-ecb|ecb||4096
EOF
# The ciphers OpenSSL keeps in its legacy provider: DES and RC4 against openssl enc where that
# provider is there; RC2 only both ways here (a generated RC2 key keeps the context's effective
# length, 1024 bits, which openssl enc cannot be given).
legacy=(-provider legacy -provider default)
openssl list "${legacy[@]}" -cipher-algorithms >/dev/null 2>&1 || legacy=()
while IFS='|' read -r cipher bits ossl iv; do
  user genkey "$cipher" --bits "$bits" --exportable --out "$work/$cipher.blob" >/dev/null
  ivopts=()
  [ -n "$iv" ] && ivopts=(--iv "$iv")
  user encrypt "$cipher" --key-blob "$work/$cipher.blob" "${ivopts[@]}" --chunk 7 "$work/p100003" "$work/ct" >/dev/null
  user decrypt "$cipher" --key-blob "$work/$cipher.blob" "${ivopts[@]}" --chunk 7 "$work/ct" "$work/pt" >/dev/null
  cmp "$work/pt" "$work/p100003" || fail "$cipher does not decrypt its own ciphertext"
  if [ -n "$ossl" ] && [ ${#legacy[@]} -gt 0 ]; then
    openssl enc -d "${legacy[@]}" "-$ossl" -K "$(keyhex "$work/$cipher.blob")" ${iv:+-iv "$iv"} -in "$work/ct" |
      cmp - "$work/p100003" || fail "openssl enc does not decrypt $cipher"
  fi
  echo "$cipher: ok"
done <<'EOF'
DES|64|des-cbc|0011223344556677
RC4|128|rc4|
RC2|128||8899aabbccddeeff
EOF

# Without --iv the IV is zero.
user encrypt AES128 --key-blob "$work/aes128.blob" "$work/p16" "$work/ct" >/dev/null
openssl enc -d -aes-128-cbc -K "$(keyhex "$work/aes128.blob")" -iv 00000000000000000000000000000000 -in "$work/ct" |
  cmp - "$work/p16" || fail "the default IV is not zero"

# Failures leave no output file behind; a non-exportable key gives no blob.
head -c 40 "$work/ct" >"$work/cut"
printf 'x' >>"$work/cut"
expect_failure "CPDecrypt failed: 0x80090005 NTE_BAD_DATA" --silent --pin 12345678 decrypt AES128 \
  --key-blob "$work/aes128.blob" "$work/cut" "$work/never"
expect_failure "r7k-csp: the key blob's key is AES128 (ALG_ID 0x660E), not 3DES" --silent --pin 12345678 \
  encrypt 3DES --key-blob "$work/aes128.blob" "$work/p16" "$work/never"
expect_failure "r7k-csp: $work/sig.blob is not a plain-text key blob (type 8)" --silent --pin 12345678 \
  encrypt AES128 --key-blob "$work/sig.blob" "$work/p16" "$work/never"
expect_failure "CPExportKey failed: 0x8009000B NTE_BAD_KEY_STATE" --silent genkey AES128 --out "$work/never"
# (never.XXXXXX would be the output of a failed run under its temporary name)
! compgen -G "$work/never*" >/dev/null || fail "a failed command left a file: $(compgen -G "$work/never*")"
echo "encryption: ok"

# ---- Derived keys: the hash value itself when it is long enough, else the extension
# H(0x36 block XOR value) || H(0x5C block XOR value), as an independent computation gives it.
extended() {  # extended HASH FILE BYTES
  local h i pads=""
  h=$(openssl dgst "-$1" -binary "$2" | xxd -p -c 64)
  for b in 0x36 0x5C; do
    local block=""
    for i in $(seq 0 63); do block+=$(printf '%02x' $(( i < ${#h} / 2 ? 0x${h:2*i:2} ^ b : b ))); done
    pads+=$(xxd -r -p <<<"$block" | openssl dgst "-$1" -binary | xxd -p -c 64)
  done
  echo "${pads:0:2*$3}"
}
while IFS='|' read -r cipher hash bytes how; do
  user derive "$cipher" "${hash^^}" "$work/document" --exportable --out "$work/derived" >/dev/null
  if [ "$how" = value ]; then
    want=$(openssl dgst "-$hash" -binary "$work/document" | head -c "$bytes" | xxd -p -c 64)
  else
    want=$(extended "$hash" "$work/document" "$bytes")
  fi
  [ "$(keyhex "$work/derived")" = "$want" ] || fail "derive $cipher $hash: $(keyhex "$work/derived"), not $want"
done <<'EOF'
AES128|sha1|16|value
AES256|sha1|32|extended
3DES|md5|24|extended
EOF
echo "derived keys: ok"

# ---- Simple blobs: to the container's exchange key and back; to an OpenSSL key, whose owner
# decrypts it with OpenSSL (the block is little-endian) and, imported into the other container,
# with the provider.
user wrap --key-blob "$work/aes128.blob" --to exchange --out "$work/simple" >/dev/null
[ "$(head -c 12 "$work/simple" | xxd -p)" = 010200000e66000000a40000 ] || fail "wrong simple blob header"
[ "$(stat -c %s "$work/simple")" -eq $((12 + 256)) ] || fail "the simple blob is not one 2048-bit block"
user unwrap "$work/simple" --out "$work/unwrapped" >/dev/null
cmp "$work/unwrapped" "$work/aes128.blob" || fail "unwrap gives another key"

openssl genrsa -out "$work/imported.pem" 1024 2>/dev/null
user --container "$two" import-key "$work/imported.pem" --as exchange | grep -qx \
  "imported a 1024-bit key as the exchange pair of container $two" || fail "import-key reported nothing"
rcsp --silent --container "$two" export-pub exchange --out "$work/imported.blob" --pem "$work/imported.pub" >/dev/null
cmp "$work/imported.pub" <(openssl pkey -in "$work/imported.pem" -pubout) || fail "the imported key's public key differs"
user wrap --key-blob "$work/3des.blob" --to "$work/imported.blob" --out "$work/simple2" >/dev/null
tail -c +13 "$work/simple2" | xxd -p -c1 | tac | xxd -r -p >"$work/simple2.be"
openssl pkeyutl -decrypt -inkey "$work/imported.pem" -in "$work/simple2.be" | cmp - <(tail -c +13 "$work/3des.blob") ||
  fail "openssl does not find the key in the simple blob"
user --container "$two" unwrap "$work/simple2" --out "$work/unwrapped2" >/dev/null
cmp "$work/unwrapped2" "$work/3des.blob" || fail "the imported key unwraps another key"
# The signature pair has no encryption: it cannot wrap.
expect_failure "CPExportKey failed: 0x80090020 NTE_FAIL" --silent --pin 12345678 --container "$big" \
  wrap --key-blob "$work/aes128.blob" --to signature --out "$work/never"
# The imported key signs as the exchange pair, and OpenSSL verifies with the PEM's key.
user --container "$two" sign SHA1 "$work/document" --out "$work/imported.sig" >/dev/null
openssl dgst -sha1 -verify "$work/imported.pub" -signature "$work/imported.sig" "$work/document" ||
  fail "the imported key's signature does not verify"
echo "simple blobs and import: ok"

# ---- The trace never shows the PIN; usage errors answer 2 with the usage text.
text=$(rcsp -v --silent --pin 12345678 encrypt AES128 --key-blob "$work/aes128.blob" "$work/p16" "$work/ct" 2>&1)
for call in CPImportKey CPGetKeyParam CPEncrypt CPDestroyKey; do
  grep -q "^r7k-csp: $call(.*) -> TRUE, last error 0x" <<<"$text" || { echo "$text"; fail "$call is not traced"; }
done
! grep -q 12345678 <<<"$text" || fail "the trace shows the PIN"
while read -r args; do
  rc=0
  # shellcheck disable=SC2086
  text=$(rcsp $args 2>&1 </dev/null) || rc=$?
  [ "$rc" -eq 2 ] || fail "'$args': exit status $rc instead of 2"
  grep -q "^usage: r7k-csp" <<<"$text" || fail "'$args': no usage text"
done <<EOF
user-key
user-key both
genkey
genkey BLOWFISH
genkey signature --exportable
genkey AES128 --bits 0
genkey AES128 --bits 65536
derive AES128 SHA1
derive AES128 SHA3 $work/p16
export-pub
import-key $work/imported.pem
import-key $work/imported.pem --as both
set-cert signature
get-cert signature
encrypt AES128 $work/p16 $work/never
encrypt AES128 --key-blob $work/aes128.blob --mode cfb $work/p16 $work/never
encrypt AES128 --key-blob $work/aes128.blob --chunk 0 $work/p16 $work/never
encrypt AES128 --key-blob $work/aes128.blob --iv 0g $work/p16 $work/never
wrap --key-blob $work/aes128.blob --out $work/never
unwrap $work/simple
info --pem $work/never
sign SHA1 $work/p16 --to exchange --out $work/never
EOF
rc=0
text=$(rcsp --silent --pin 12345678 encrypt AES128 --key-blob "$work/aes128.blob" --iv 0001 "$work/p16" \
  "$work/never" 2>&1) || rc=$?
[ "$rc" -eq 2 ] && grep -qx "r7k-csp: --iv needs 16 bytes for AES128" <<<"$text" || fail "a short IV: $rc $text"
! compgen -G "$work/never*" >/dev/null || fail "a usage error left a file"
echo "r7k-csp key commands: ok"
