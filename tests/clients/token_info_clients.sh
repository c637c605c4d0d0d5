#!/usr/bin/env bash
# The token information as real clients read it from a personalised virtual token: PyKCS11, p11tool and
# pkcs11-tool after another process changed the label through the token store.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
/usr/bin/python3 -c "import PyKCS11" 2>/dev/null || { echo "PyKCS11 missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"
peer_in=$R7K_ROOT/peer.in
mkfifo "$peer_in"
peer=
on_exit() { [ -z "$peer" ] || { echo quit >&4 || true; exec 4>&-; wait "$peer" || true; }; }
device=$(sed -n 's/^ready //p' "$R7K_ROOT/vtoken.out")

out=$(timeout 60 /usr/bin/python3 - "$module" <<'PY'
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
for slot in lib.getSlotList(tokenPresent=True):
    t = lib.getTokenInfo(slot)
    print("label=%s|maker=%s|model=%s|serial=%s|flags=%s" % (t.label.strip(), t.manufacturerID.strip(),
          t.model.strip(), t.serialNumber.strip(), ",".join(t.flags2text())))
PY
)
echo "$out"
for want in "label=Virtual token|" "maker=Halvorn|" "model=Tavik2207|" "serial=52374B5600000001|" \
    "CKF_LOGIN_REQUIRED" "CKF_USER_PIN_INITIALIZED" "CKF_TOKEN_INITIALIZED"; do
  grep -q -F "$want" <<<"$out" || { echo "PyKCS11: no '$want'"; exit 1; }
done

# GnuTLS's p11tool lists the token with its URL.
if command -v p11tool >/dev/null; then
  out=$(timeout 60 p11tool --provider "$module" --list-tokens 2>&1) || { echo "$out"; echo "p11tool failed"; exit 1; }
  grep -q "pkcs11:model=Tavik2207;manufacturer=Halvorn;serial=52374B5600000001;token=Virtual%20token" <<<"$out" ||
    { echo "$out"; echo "p11tool: no token URL"; exit 1; }
fi

# Another process changes the label through the store; the next listing shows it.
"$build/r7k_store_peer" "$device" 4 0 <"$peer_in" >"$R7K_ROOT/peer.out" 2>&1 &
peer=$!
exec 4>"$peer_in"
echo attach >&4
echo "label Changed elsewhere" >&4
for _ in $(seq 1 200); do grep -q "^label rv=" "$R7K_ROOT/peer.out" && break; sleep 0.05; done
grep -q "^label rv=0x0" "$R7K_ROOT/peer.out" || { cat "$R7K_ROOT/peer.out"; echo "the peer could not change the label"; exit 1; }
out=$(timeout 60 pkcs11-tool --module "$module" --list-slots 2>&1) || true
echo "$out"
grep -q -E "token label *: Changed elsewhere" <<<"$out" || { echo "the new label is not listed"; exit 1; }
echo "token information clients: ok"
