#!/usr/bin/env bash
# The main road through real clients on a personalised virtual token: an RSA-2048 key pair generated
# on the token, a SHA256-RSA-PKCS signature by pkcs11-tool verified by OpenSSL against the public key
# read from the token, an OpenSSL encryption decrypted on the token, pkcs11-tool --test to its end,
# and through PyKCS11 a signature verified by the module and ciphertexts not below the modulus refused.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
command -v openssl >/dev/null || { echo "openssl missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
d=$R7K_ROOT

p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 01 --label road >/dev/null ||
  { echo "key pair generation failed"; exit 1; }
head -c 3000 /dev/urandom >"$d/data"
out=$(p11 --login --pin 12345678 --sign -m SHA256-RSA-PKCS --id 01 -i "$d/data" -o "$d/sig") ||
  { echo "$out"; echo "signing failed"; exit 1; }
p11 --read-object --type pubkey --id 01 -o "$d/pub.der" >/dev/null || { echo "reading the public key failed"; exit 1; }
openssl pkey -pubin -inform DER -in "$d/pub.der" -out "$d/pub.pem"
openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$d/data" || { echo "OpenSSL refused the signature"; exit 1; }

head -c 100 /dev/urandom >"$d/secret"
openssl pkeyutl -encrypt -pubin -inkey "$d/pub.pem" -in "$d/secret" -out "$d/enc"
p11 --login --pin 12345678 --decrypt -m RSA-PKCS --id 01 -i "$d/enc" -o "$d/dec" >/dev/null ||
  { echo "decryption failed"; exit 1; }
cmp -s "$d/secret" "$d/dec" || { echo "the decryption differs"; exit 1; }

# pkcs11-tool --test runs to its end; its exit status is 0 whatever it finds, so its output is read.
# Two lines are expected: C_GenerateRandom of 0 bytes answers CKR_ARGUMENTS_BAD (by design), and
# CKM_RSA_PKCS has no multi-part signing (CKR_FUNCTION_NOT_SUPPORTED, read as a warning).
out=$(p11 --login --pin 12345678 --test)
echo "$out"
grep -q "Decryption (currently only for RSA)" <<<"$out" || { echo "--test did not reach its end"; exit 1; }
errors=$(grep -E "ERR|error|FAILED|failed" <<<"$out" | grep -v -x "1 errors" | grep -v -F "C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD" |
  grep -v -F "C_SignUpdate failed: rv = CKR_FUNCTION_NOT_SUPPORTED" || true)
[ -z "$errors" ] || { echo "unexpected: $errors"; exit 1; }
grep -q "^1 errors" <<<"$out" || { echo "--test counted other errors"; exit 1; }

if /usr/bin/python3 -c "import PyKCS11" 2>/dev/null; then
  /usr/bin/python3 - "$module" <<'PY'
import sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login("12345678")
mech = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (1,))])[0]
pub = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, (1,))])[0]
data = b"signed by PyKCS11" * 10
sig = session.sign(key, data, mech)
assert len(sig) == 256, len(sig)
assert session.verify(pub, data, sig, mech), "the module refused its own signature"
bad = bytearray(sig)
bad[5] ^= 1
assert not session.verify(pub, data, bytes(bad), mech), "a changed signature verified"
# A ciphertext that is not below the modulus is invalid data, padded or raw; one below it decrypts.
modulus = bytes(session.getAttributeValue(pub, [PyKCS11.CKA_MODULUS])[0])
for m in (PyKCS11.CKM_RSA_PKCS, PyKCS11.CKM_RSA_X_509):
    for cipher in (modulus, b"\xff" * len(modulus)):
        try:
            session.decrypt(key, cipher, PyKCS11.Mechanism(m))
            raise AssertionError("decrypted a ciphertext not below the modulus")
        except PyKCS11.PyKCS11Error as e:
            assert e.value == PyKCS11.CKR_ENCRYPTED_DATA_INVALID, e
below = (int.from_bytes(modulus, "big") - 1).to_bytes(len(modulus), "big")
assert bytes(session.decrypt(key, below, PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509))) == below
session.logout()
session.closeSession()
print("PyKCS11 sign and verify: ok")
PY
fi
echo "main road: ok"
