#!/usr/bin/env bash
# Digests through the built module: pkcs11-tool --hash against openssl dgst over a 100 000-byte
# file for each mechanism, and a PyKCS11 script that digests in one call and in parts.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
command -v openssl >/dev/null || { echo "openssl missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"

data=$R7K_ROOT/data.bin
head -c 100000 /dev/urandom >"$data"
for pair in MD5:md5 SHA-1:sha1 SHA224:sha224 SHA256:sha256 SHA384:sha384 SHA512:sha512; do
  mech=${pair%%:*}
  alg=${pair##*:}
  timeout 60 pkcs11-tool --module "$module" --hash -m "$mech" -i "$data" -o "$R7K_ROOT/out.bin" >/dev/null 2>&1 ||
    { echo "pkcs11-tool --hash -m $mech failed"; exit 1; }
  ours=$(od -An -tx1 -v "$R7K_ROOT/out.bin" | tr -d ' \n')
  want=$(openssl dgst -"$alg" -r "$data" | cut -d' ' -f1)
  [ "$ours" = "$want" ] || { echo "$mech: $ours != $want"; exit 1; }
done

if /usr/bin/python3 -c "import PyKCS11" 2>/dev/null; then
  /usr/bin/python3 - "$module" "$data" <<'PY'
import hashlib, sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot)
data = open(sys.argv[2], "rb").read()
whole = bytes(session.digest(data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256)))
assert whole == hashlib.sha256(data).digest(), "one call"
digest = session.digestSession(PyKCS11.Mechanism(PyKCS11.CKM_SHA256))
for i in range(0, len(data), 7001):
    digest.update(data[i:i + 7001])
parts = bytes(digest.final())
assert parts == whole, "in parts"
session.closeSession()
print("PyKCS11 digests: ok")
PY
fi
echo "digest clients: ok"
