#!/usr/bin/env bash
# An RSA-2048 key pair generated on a personalised virtual token through pkcs11-tool after a user
# login, listed, its attributes read by PyKCS11, and its private key deleted again.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"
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

# PyKCS11 reads the attributes of both keys, lengths first: the ones a key lacks, or may not give
# away, come back as unavailable, the others with their values.
if /usr/bin/python3 -c "import PyKCS11" 2>/dev/null; then
  out=$(timeout 60 /usr/bin/python3 - "$module" <<'PY'
import sys, PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_LABEL, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_VALUE, CKA_PRIME_1,
                              CKA_TOKEN, CKA_LOCAL)
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
s.login("12345678")
types = [CKA_LABEL, CKA_TOKEN, CKA_LOCAL, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_VALUE, CKA_PRIME_1]
for cls, name in ((PyKCS11.CKO_PUBLIC_KEY, "public"), (PyKCS11.CKO_PRIVATE_KEY, "private")):
    key = s.findObjects([(CKA_CLASS, cls)])[0]
    v = s.getAttributeValue(key, types, allAsBinary=True)
    print("%s label=%s token=%s local=%s modulus=%d exponent=%s value=%s prime=%s" % (
        name, bytes(v[0]).decode(), list(v[1]), list(v[2]), len(v[3]), bytes(v[4]).hex(), v[5], v[6]))
s.logout()
PY
)
  echo "$out"
  grep -q "public label=clientpair token=\[1\] local=\[1\] modulus=256 exponent=010001 value=None prime=None" <<<"$out" ||
    { echo "PyKCS11 read wrong public-key attributes"; exit 1; }
  grep -q "private label=clientpair token=\[1\] local=\[1\] modulus=256 exponent=010001 value=None prime=None" <<<"$out" ||
    { echo "PyKCS11 read wrong private-key attributes"; exit 1; }
fi

p11 --login --pin 12345678 --delete-object --type privkey --id 6b70
out=$(p11 --login --pin 12345678 --list-objects)
echo "$out"
! grep -q "Private Key Object" <<<"$out" || { echo "the deleted private key is still listed"; exit 1; }
echo "pkcs11-tool key pair: ok"
