#!/usr/bin/env bash
# Objects through real clients against a personalised virtual token, without a login: pkcs11-tool
# writes a certificate and a data object, lists them, reads them back and deletes them; PyKCS11
# reads every attribute of a template, lengths first (CK_UNAVAILABLE_INFORMATION for the ones an
# object lacks), then the values.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
command -v openssl >/dev/null || { echo "openssl missing"; exit 77; }
/usr/bin/python3 -c "import PyKCS11" 2>/dev/null || { echo "PyKCS11 missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"
p11() { timeout 60 pkcs11-tool --module "$module" "$@" 2>&1; }

openssl req -x509 -newkey rsa:1024 -nodes -keyout "$R7K_ROOT/key.pem" -subj /CN=objects -days 2 \
  -outform DER -out "$R7K_ROOT/cert.der" 2>/dev/null
printf 'some application data' >"$R7K_ROOT/data.bin"

p11 --write-object "$R7K_ROOT/cert.der" --type cert --id 4142 --label clientcert
p11 --write-object "$R7K_ROOT/data.bin" --type data --label clientdata
out=$(p11 --list-objects)
echo "$out"
grep -q "Certificate Object" <<<"$out" || { echo "the certificate is not listed"; exit 1; }
grep -q "clientcert" <<<"$out" || { echo "the certificate label is not listed"; exit 1; }
grep -q "clientdata" <<<"$out" || { echo "the data object is not listed"; exit 1; }

p11 --read-object --type cert --id 4142 -o "$R7K_ROOT/cert.back"
cmp "$R7K_ROOT/cert.der" "$R7K_ROOT/cert.back" || { echo "the certificate read back differs"; exit 1; }
p11 --read-object --type data --label clientdata -o "$R7K_ROOT/data.back"
cmp "$R7K_ROOT/data.bin" "$R7K_ROOT/data.back" || { echo "the data read back differs"; exit 1; }

out=$(timeout 60 /usr/bin/python3 - "$module" <<'PY'
import sys, PyKCS11
from PyKCS11.LowLevel import CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_ID, CKA_MODULUS, CKA_SUBJECT, CKA_TOKEN
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot)
cert = s.findObjects([(CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])[0]
types = [CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_VALUE, CKA_MODULUS]
values = s.getAttributeValue(cert, types, allAsBinary=True)
print("label=%s" % bytes(values[2]).decode())
print("modulus=%s" % values[6])
print("value-length=%d" % len(values[5]))
PY
)
echo "$out"
grep -q "label=clientcert" <<<"$out" || { echo "PyKCS11 read no label"; exit 1; }
grep -q "modulus=None" <<<"$out" || { echo "a missing attribute was not reported as unavailable"; exit 1; }
grep -q "value-length=$(stat -c %s "$R7K_ROOT/cert.der")" <<<"$out" || { echo "PyKCS11 read a wrong value"; exit 1; }

p11 --delete-object --type cert --id 4142
p11 --delete-object --type data --label clientdata
out=$(p11 --list-objects)
echo "$out"
! grep -q "clientcert\|clientdata" <<<"$out" || { echo "a deleted object is still listed"; exit 1; }
echo "pkcs11-tool objects: ok"
