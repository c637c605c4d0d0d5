#!/usr/bin/env bash
# Key wrapping through PyKCS11 on a personalised virtual token: a session AES key wrapped with the
# token's RSA public key and unwrapped on the token into a new secret key with the same value;
# mechanisms other than the two RSA ones are refused.
set -euo pipefail
module=$1
build=$2
/usr/bin/python3 -c "import PyKCS11" 2>/dev/null || { echo "PyKCS11 missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"

timeout 300 /usr/bin/python3 - "$module" <<'PY'
import sys
import PyKCS11
from PyKCS11 import LowLevel as LL
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login("12345678")
pub, priv = s.generateKeyPair(
    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_WRAP, True), (PyKCS11.CKA_ID, (7,))],
    [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_UNWRAP, True), (PyKCS11.CKA_ID, (7,))])
value = bytes(range(16))
aes = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                      (PyKCS11.CKA_VALUE, value), (PyKCS11.CKA_EXTRACTABLE, True), (PyKCS11.CKA_SENSITIVE, False)])
wrapped = s.wrapKey(pub, aes, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))
assert len(wrapped) == 128, len(wrapped)
new = s.unwrapKey(priv, wrapped, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                                  (PyKCS11.CKA_EXTRACTABLE, True), (PyKCS11.CKA_SENSITIVE, False)],
                  PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))
got = bytes(s.getAttributeValue(new, [PyKCS11.CKA_VALUE])[0])
assert got == value, got.hex()
try:
    s.wrapKey(pub, aes, PyKCS11.Mechanism(PyKCS11.CKM_AES_ECB))
    raise SystemExit("AES-ECB wrapping was accepted")
except PyKCS11.PyKCS11Error as e:
    assert e.value == PyKCS11.CKR_MECHANISM_INVALID, e
s.logout()
s.closeSession()
print("wrap and unwrap: ok")
PY
