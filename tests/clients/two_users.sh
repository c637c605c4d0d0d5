#!/usr/bin/env bash
# Two users of one machine. A second user takes every name it can in /dev/shm before the first
# user's first use (the old machine-wide lock folder and the first user's own area), holds a flock on
# every file it can open there, and tries the first user's files. The first user's pkcs11-tool
# --test, signature and listing and its provider signature still succeed, with the default paths
# (no R7K_ROOT), with and without XDG_RUNTIME_DIR (which changes nothing: every process of the user
# meets in one private folder). Within one user, a process that holds the device
# lock makes another wait and go on when it lets go, or, when the holder is stopped, fail at the lock
# deadline with CKR_FUNCTION_FAILED. Runs as root (it makes two test users); skipped otherwise.
set -euo pipefail
module=$1
build=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: making the test users needs root"; exit 77; }
for tool in useradd runuser openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
for program in "$build/r7k-csp" "$build/r7k_csp_prepare" "$build/r7k-vtoken" "$build/r7k_hid_peer" /usr/bin/python3; do
  [ -x "$program" ] || { echo "skipped: $program missing"; exit 77; }
done

victim=r7ktestvictim
other=r7ktestother
# Made once and kept (no home); a run beside this one may be making them at the same moment.
make_user() {
  for _ in $(seq 1 50); do
    id -u "$1" >/dev/null 2>&1 && return 0
    useradd --system --no-create-home --shell /usr/sbin/nologin --user-group "$1" 2>/dev/null || sleep 0.1
  done
  id -u "$1" >/dev/null 2>&1
}
make_user "$victim" && make_user "$other" || { echo "could not make the test users"; exit 1; }
vuid=$(id -u "$victim")

runuser -u "$victim" -- test -r "$module" -a -x "$build/r7k-csp" ||
  { echo "skipped: the build tree is not readable by other users"; exit 77; }
p11ok=0
if command -v pkcs11-tool >/dev/null; then
  # A sanitizer build's module needs its runtime in the host program, which pkcs11-tool lacks.
  info=$(d=$(mktemp -d); R7K_ROOT=$d R7K_NO_REAL_DEVICES=1 timeout 60 pkcs11-tool --module "$module" -I 2>&1 || true
    rm -rf "$d")  # a root of its own: nothing is made in the user's area
  grep -q "Failed to load pkcs11 module" <<<"$info" || p11ok=1
fi

work=$(mktemp -d /tmp/r7k-two-users.XXXXXX)
chmod 0711 "$work"
vdir=$work/victim
odir=$work/other
pids=()
shm_made=()
cleanup() {
  # A runuser whose child was stopped stops itself as a shell's job would: the SIGTERM waits until it
  # runs again, so it is sent on, and nothing stays behind stopped.
  # (A job started through a function is a subshell whose child is the runuser.)
  for p in "${pids[@]}"; do
    for q in $(pgrep -P "$p") "$p"; do kill "$q" 2>/dev/null || true; kill -CONT "$q" 2>/dev/null || true; done
  done
  exec 3>&- 4>&- 5>&- 2>/dev/null || true
  wait 2>/dev/null || true
  for d in "${shm_made[@]}"; do rm -rf "$d"; done
  rm -rf /dev/shm/r7k-"$vuid".* "$work"
}
trap cleanup EXIT

# The victim's token: prepared by root, then the victim's own.
R7K_ROOT=$work/prepare timeout 120 "$build/r7k_csp_prepare" --out "$work/prepared" >/dev/null
mkdir -p "$vdir/run" "$vdir/home" "$odir"
cp "$work/prepared/token1.state" "$vdir/token.state"
chown -R "$victim:" "$vdir"
chown -R "$other:" "$odir"
chmod 0700 "$vdir" "$vdir/run" "$odir"
main=6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B
cert=$work/prepared/$main.exchange.pem
chmod 0644 "$cert"

# Each user's programs run with a clean environment: no R7K_ROOT, so the default paths apply.
# The sanitizers' options, and the mark by which the suite finds a process left behind.
pass_env=()
for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS R7K_TEST_RUN; do [ -z "${!v:-}" ] || pass_env+=("$v=${!v}"); done
as_victim() {
  runuser -u "$victim" -- env -i PATH=/usr/bin:/bin HOME="$vdir/home" R7K_NO_REAL_DEVICES=1 \
    ${pass_env[@]+"${pass_env[@]}"} "$@"
}
with_runtime=(XDG_RUNTIME_DIR="$vdir/run")
fail() { echo "$*"; exit 1; }

# The second user moves first: the names in /dev/shm that the module used or uses.
for d in /dev/shm/r7k-devices /dev/shm/r7k-"$vuid"; do
  [ -e "$d" ] && [ "$d" = /dev/shm/r7k-"$vuid" ] && rm -rf "$d"  # the test user's own, from an earlier run
  if [ ! -e "$d" ]; then
    runuser -u "$other" -- mkdir -m 0777 "$d" && shm_made+=("$d")
  fi
done
# It holds a flock on every file it can open in them (making the lock files the module once
# used), writes to every file of the victim it can write, and keeps all of it until the end.
cat >"$odir/hold.py" <<'PY'
import fcntl, os, sys
victim = int(sys.argv[1])
held, tried = [], 0
for name in (".lock", "Global%5C%2Ftmp.mtx"):
    for d in sys.argv[2:]:
        try:
            os.close(os.open(os.path.join(d, name), os.O_CREAT | os.O_RDWR, 0o666))
        except OSError:
            pass
def attack(path):
    global tried
    tried += 1
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(fd)
    except OSError:
        os.close(fd)
    try:
        if os.lstat(path).st_uid == victim:
            with open(path, "r+b") as f:
                f.write(b"\xff" * 64)
    except OSError:
        pass
for top in sys.argv[2:]:
    for dirpath, dirs, files in os.walk(top):
        for name in files + dirs:
            attack(os.path.join(dirpath, name))
print("holding %d of %d" % (len(held), tried), flush=True)
sys.stdin.read()
PY
attacker() {
  mkfifo "$odir/in"
  chown "$other:" "$odir/in"
  runuser -u "$other" -- /usr/bin/python3 "$odir/hold.py" "$vuid" /dev/shm/r7k-devices /dev/shm/r7k-"$vuid" \
    "$vdir" /dev/shm/r7k-"$vuid".* <"$odir/in" >"$odir/out" 2>&1 &
  holder=$!
  pids+=("$holder")
  exec 4>"$odir/in"
  for _ in $(seq 1 200); do grep -q holding "$odir/out" && break; sleep 0.05; done
  grep holding "$odir/out" || { cat "$odir/out"; fail "the second user's holder did not start"; }
}
stop_attacker() { exec 4>&-; timeout 10 tail --pid="$holder" -f /dev/null || true; rm -f "$odir/in" "$odir/out"; }
attacker

# Nothing of the victim's is open to the second user.
runuser -u "$other" -- ls "$vdir" >/dev/null 2>&1 && fail "the victim's folder is open to another user"

# The victim's token, in a process of the victim's (its socket in the victim's private folder beside
# the taken name, whatever XDG_RUNTIME_DIR says).
mkfifo "$vdir/vtoken.in"
chown "$victim:" "$vdir/vtoken.in"
as_victim "${with_runtime[@]}" "$build/r7k-vtoken" --state "$vdir/token.state" --name t <"$vdir/vtoken.in" \
  >"$work/vtoken.out" 2>&1 4>&- &
pids+=($!)
exec 3>"$vdir/vtoken.in"
for _ in $(seq 1 200); do grep -q ready "$work/vtoken.out" && break; sleep 0.05; done
grep -q ready "$work/vtoken.out" || { cat "$work/vtoken.out"; fail "the victim's token did not start"; }
device=$(sed -n 's/^ready //p' "$work/vtoken.out")
case $device in
  /dev/shm/r7k-"$vuid".*/dev/*) ;;
  *) fail "the token is not in the victim's private folder: $device" ;;
esac
[ -z "$(ls -A "$vdir/run")" ] || fail "the module used XDG_RUNTIME_DIR: $(ls -A "$vdir/run")"
# The attacker starts again now that the victim's files exist, and tries them all.
stop_attacker
attacker

printf 'data signed while another user holds what it can\n' >"$work/data"
chmod 0644 "$work/data"
csp_sign() {  # OUT [env...]: the provider's signature by the exchange key, checked by OpenSSL
  local out=$1; shift
  timeout 120 runuser -u "$victim" -- env -i PATH=/usr/bin:/bin HOME="$vdir/home" R7K_NO_REAL_DEVICES=1 \
    ${pass_env[@]+"${pass_env[@]}"} "$@" "$build/r7k-csp" --module "$module" --silent --pin 12345678 \
    --container "$main" sign SHA1 "$work/data" --out "$vdir/$out" || return 1
  openssl dgst -sha1 -verify <(openssl x509 -in "$cert" -pubkey -noout) -signature "$vdir/$out" "$work/data" >/dev/null
}
csp_sign sig.csp "${with_runtime[@]}" || fail "the provider's signature failed while the other user held its locks"
echo "provider signature: ok"

if [ "$p11ok" -eq 1 ]; then
  p11() { timeout 120 runuser -u "$victim" -- env -i PATH=/usr/bin:/bin HOME="$vdir/home" R7K_NO_REAL_DEVICES=1 \
    "${with_runtime[@]}" pkcs11-tool --module "$module" "$@" 2>&1; }
  # --test reads every key of this token (its exit status counts what it thinks of them, so the
  # output is read): it must get through to the decryptions without a lock failure.
  out=$(p11 --login --pin 12345678 --test) || true
  grep -q "Decryption (currently only for RSA)" <<<"$out" || { echo "$out"; fail "--test did not reach its end"; }
  ! grep -q -E "CKR_(FUNCTION_FAILED|CANT_LOCK|DEVICE_ERROR|GENERAL_ERROR)" <<<"$out" || { echo "$out"; fail "--test met a lock failure"; }
  out=$(p11 --login --pin 12345678 --sign -m SHA1-RSA-PKCS -i "$work/data" -o "$vdir/sig.p11") ||
    { echo "$out"; fail "C_Sign failed while the other user held its locks"; }
  echo "pkcs11-tool --test and signature: ok"
fi

# Without XDG_RUNTIME_DIR too: the area would be /dev/shm/r7k-<uid>, which the other user took; the
# module uses the victim's private folder instead, the same one for every process.
for round in 1 2; do
  out=$(timeout 120 runuser -u "$victim" -- env -i PATH=/usr/bin:/bin HOME="$vdir/home" R7K_NO_REAL_DEVICES=1 \
    ${pass_env[@]+"${pass_env[@]}"} "$build/r7k-csp" --module "$module" --verify-context containers 2>&1) ||
    { echo "$out"; fail "the provider failed without XDG_RUNTIME_DIR (round $round)"; }
  if [ "$p11ok" -eq 1 ]; then
    out=$(timeout 120 runuser -u "$victim" -- env -i PATH=/usr/bin:/bin HOME="$vdir/home" R7K_NO_REAL_DEVICES=1 \
      pkcs11-tool --module "$module" --list-slots 2>&1) || { echo "$out"; fail "C_GetSlotList failed without XDG_RUNTIME_DIR"; }
    ! grep -q CKR_ <<<"$out" || { echo "$out"; fail "an error without XDG_RUNTIME_DIR"; }
  fi
done
areas=(/dev/shm/r7k-"$vuid".*)
[ "${#areas[@]}" -eq 1 ] && [ -d "${areas[0]}" ] || fail "expected one private folder of the victim: ${areas[*]}"
[ "$(stat -c '%U %a' "${areas[0]}")" = "$victim 700" ] || fail "the folder is not the victim's own: $(stat -c '%U %a' "${areas[0]}")"
[ "$(readlink "$vdir/home/.local/state/r7k/runtime-area")" = "${areas[0]}" ] || fail "the folder is not recorded"
[ "$(stat -c %U /dev/shm/r7k-"$vuid")" = "$other" ] || fail "the taken name changed hands"
[ -z "$(find /dev/shm/r7k-"$vuid" ! -user "$other")" ] || fail "the module wrote into the other user's folder"
runuser -u "$other" -- ls "${areas[0]}" >/dev/null 2>&1 && fail "the private folder is open to another user"
echo "without XDG_RUNTIME_DIR: ok (${areas[0]})"
stop_attacker

# Within the victim: another process holding the device lock makes a signature wait, and the
# signature goes on when the holder lets go ...
mkfifo "$vdir/peer.in"
chown "$victim:" "$vdir/peer.in"
as_victim "${with_runtime[@]}" "$build/r7k_hid_peer" <"$vdir/peer.in" >"$work/peer.out" 2>&1 3>&- &
pids+=($!)
exec 5>"$vdir/peer.in"
peer_says() { for _ in $(seq 1 400); do grep -q "$1" "$work/peer.out" && return 0; sleep 0.05; done; cat "$work/peer.out"; return 1; }
echo "open $device" >&5
peer_says "ok open" || fail "the holder could not open the token"
peer=$(pgrep -n -u "$vuid" -x r7k_hid_peer)  # the holder itself, below runuser
[ -n "$peer" ] || fail "the holder's process was not found"
echo lock >&5
peer_says "ok lock" || fail "the holder could not lock the token"
csp_sign sig.wait "${with_runtime[@]}" 3>&- 5>&- &
signer=$!
sleep 1
kill -0 "$signer" 2>/dev/null || fail "the signature did not wait for the holder"
echo unlock >&5
peer_says "ok unlock" || fail "the holder could not unlock"
wait "$signer" || fail "the signature failed after the holder let go"
echo "a held device lock: waited, then signed"

# ... or, when the holder is stopped, fails at the lock deadline (shortened here) with
# CKR_FUNCTION_FAILED.
echo lock >&5
for _ in $(seq 1 400); do [ "$(grep -c "ok lock" "$work/peer.out")" -ge 2 ] && break; sleep 0.05; done
[ "$(grep -c "ok lock" "$work/peer.out")" -ge 2 ] || fail "the holder could not lock the token again"
kill -STOP "$peer"
start=$(date +%s%N)
rc=0
text=$(timeout 120 runuser -u "$victim" -- env -i PATH=/usr/bin:/bin HOME="$vdir/home" R7K_NO_REAL_DEVICES=1 \
  ${pass_env[@]+"${pass_env[@]}"} "${with_runtime[@]}" R7K_LOCK_WAIT_MS=1500 "$build/r7k-csp" --module "$module" \
  --silent --pin 12345678 --container "$main" sign SHA1 "$work/data" --out "$vdir/sig.never" 2>&1) || rc=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
echo "$text"
kill -CONT "$peer"
[ "$rc" -eq 1 ] || fail "the provider's signature did not fail at the deadline: status $rc"
[ "$elapsed" -ge 1500 ] || fail "it failed after $elapsed ms, before the deadline"
if /usr/bin/python3 -c "import PyKCS11" 2>/dev/null && [ "$p11ok" -eq 1 ]; then
  # A session opened before the holder took the lock: its C_Sign fails at the deadline when the
  # holder is stopped.
  echo unlock >&5
  out=$(timeout 120 runuser -u "$victim" -- env -i PATH=/usr/bin:/bin HOME="$vdir/home" R7K_NO_REAL_DEVICES=1 \
    "${with_runtime[@]}" R7K_LOCK_WAIT_MS=1500 /usr/bin/python3 - "$module" "$vdir/peer.in" "$work/peer.out" "$peer" <<'PY' 2>&1
import os, signal, sys, time, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot)
session.login("12345678")
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])[0]
with open(sys.argv[2], "w") as peer:
    peer.write("lock\n")
for _ in range(400):
    if open(sys.argv[3]).read().count("ok lock") >= 3:
        break
    time.sleep(0.05)
os.kill(int(sys.argv[4]), signal.SIGSTOP)
start = time.monotonic()
try:
    session.sign(key, b"data", PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
    print("signed")
except PyKCS11.PyKCS11Error as e:
    print("C_Sign: %s after %d ms" % (PyKCS11.CKR[e.value], (time.monotonic() - start) * 1000))
finally:
    os.kill(int(sys.argv[4]), signal.SIGCONT)
PY
  ) || true
  echo "$out"
  grep -q "^C_Sign: CKR_FUNCTION_FAILED after" <<<"$out" || fail "C_Sign did not fail with CKR_FUNCTION_FAILED"
fi
echo "a held device lock: failed at the deadline"
echo "two users: ok"
