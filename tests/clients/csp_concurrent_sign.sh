#!/usr/bin/env bash
# Two processes sign with one token at the same time: r7k-csp through the provider's entry points
# and pkcs11-tool through C_Sign, each logged in, each over its own messages. Every signature
# verifies with OpenSSL against the prepared certificates.
set -euo pipefail
module=$1
build=$2
. "$(dirname "$0")/csp.bash"
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
# A sanitizer build's module needs its runtime in the host program, which pkcs11-tool lacks.
p11info=$(d=$(mktemp -d); R7K_ROOT=$d R7K_NO_REAL_DEVICES=1 timeout 60 pkcs11-tool --module "$module" -I 2>&1 || true
  rm -rf "$d")  # a root of its own: nothing is made in the user's area
! grep -q "Failed to load pkcs11 module" <<<"$p11info" || { echo "pkcs11-tool cannot load $module"; exit 77; }

# A prepared token with some latency per report, so that the two processes' commands interleave.
prepared_token=1
vtoken_options=(--latency 1)
pids=()
on_exit() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
. "$(dirname "$0")/vtoken.bash"
work=$R7K_ROOT/work
mkdir "$work"
grep -q ready "$R7K_ROOT/vtoken.out" || { cat "$R7K_ROOT/vtoken.out"; echo "the token did not start"; exit 1; }

main=6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B
prepared=$R7K_ROOT/prepared
rounds=15
for i in $(seq 1 $rounds); do
  printf 'message %d for the provider\n' "$i" >"$work/csp.$i"
  printf 'message %d for C_Sign\n' "$i" >"$work/p11.$i"
done

# Each signer waits for the same start, then signs its messages one after another and notes the
# time of its first start and last end (nanoseconds).
signer() {
  local name=$1; shift
  for _ in $(seq 1 200); do [ -e "$work/go" ] && break; sleep 0.01; done
  date +%s%N >"$work/$name.first"
  for i in $(seq 1 $rounds); do
    "$@" "$i" >>"$work/$name.log" 2>&1 || { echo "round $i failed" >>"$work/$name.log"; echo 1 >"$work/$name.failed"; }
  done
  date +%s%N >"$work/$name.last"
}
csp_sign() {
  timeout 60 "$csp" --module "$module" --silent --pin 12345678 --container "$main" sign SHA1 "$work/csp.$1" \
    --out "$work/csp.$1.sig"
}
p11_sign() {
  timeout 60 pkcs11-tool --module "$module" --login --pin 12345678 --sign -m SHA1-RSA-PKCS \
    -i "$work/p11.$1" -o "$work/p11.$1.sig"
}
signer csp csp_sign &
pids+=($!)
signer p11 p11_sign &
pids+=($!)
touch "$work/go"
wait "${pids[@]}"
pids=()
for name in csp p11; do
  if [ -e "$work/$name.failed" ]; then cat "$work/$name.log"; echo "$name: a signature failed"; exit 1; fi
done
# The two runs overlapped in time.
if [ "$(cat "$work/csp.first")" -ge "$(cat "$work/p11.last")" ] || [ "$(cat "$work/p11.first")" -ge "$(cat "$work/csp.last")" ]
then
  echo "the two signers did not run at the same time"
  exit 1
fi

# The provider signed with the container's exchange key; pkcs11-tool with the token's first private
# key, whichever of the prepared certificates that is.
openssl x509 -in "$prepared/$main.exchange.pem" -pubkey -noout >"$work/csp.pub"
p11_pub=
for cert in "$prepared"/*.pem; do
  [ "$(basename "$cert")" != ca.pem ] || continue
  openssl x509 -in "$cert" -pubkey -noout >"$work/candidate.pub"
  if openssl dgst -sha1 -verify "$work/candidate.pub" -signature "$work/p11.1.sig" "$work/p11.1" >/dev/null 2>&1; then
    p11_pub=$work/p11.pub
    mv "$work/candidate.pub" "$p11_pub"
    echo "pkcs11-tool signed with the key of $(basename "$cert")"
    break
  fi
done
[ -n "$p11_pub" ] || { echo "pkcs11-tool's signature matches no prepared certificate"; exit 1; }
for i in $(seq 1 $rounds); do
  openssl dgst -sha1 -verify "$work/csp.pub" -signature "$work/csp.$i.sig" "$work/csp.$i" >/dev/null ||
    { echo "the provider's signature $i does not verify"; exit 1; }
  openssl dgst -sha1 -verify "$p11_pub" -signature "$work/p11.$i.sig" "$work/p11.$i" >/dev/null ||
    { echo "pkcs11-tool's signature $i does not verify"; exit 1; }
done
echo "$rounds + $rounds signatures made at once: ok"
