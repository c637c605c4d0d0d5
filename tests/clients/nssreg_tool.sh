#!/usr/bin/env bash
# HVMozillaPlugin against scratch NSS profiles, checked with NSS's own modutil and certutil: the
# module registered (with an absolute path, loaded by modutil from another folder) and removed, a
# name registered twice, certificates in DER, PEM and DER PKCS#7 imported with trust, a bad trust
# string, and a profile protected by a password.
set -euo pipefail
module=$1
build=$2
tool=$build/HVMozillaPlugin
for c in certutil modutil openssl; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
export R7K_ROOT=$(mktemp -d) R7K_NO_REAL_DEVICES=1
trap 'rm -rf "$R7K_ROOT"' EXIT
work=$R7K_ROOT/work
mkdir -p "$work/lib" "$work/elsewhere"
fail() { echo "FAIL: $*"; exit 1; }
profile() { rm -rf "$work/$1"; mkdir -p "$work/$1"; certutil -N -d "sql:$work/$1" --empty-password; }
# Runs the tool; its exit status must be 0 (no signal); standard error is kept in $err.
run() {
  local rc=0
  err=$(timeout 60 "$tool" "$@" 2>&1 >/dev/null) || rc=$?
  [ "$rc" -eq 0 ] || fail "tool exited with $rc: $err"
}

# Registration with a relative path: the absolute path is registered and loads from anywhere.
profile p
cp "$module" "$work/lib/libr7kcsp11.so"
cd "$work"
run -profile p -InstallPKCS11 "Brisca R7K" lib/libr7kcsp11.so
[ -z "$err" ] || fail "install reported: $err"
out=$(cd "$work/elsewhere" && timeout 60 modutil -dbdir "sql:$work/p" -list 2>&1)
echo "$out"
grep -q "Brisca R7K" <<<"$out" || fail "module not listed"
grep -q "library name: $work/lib/libr7kcsp11.so" <<<"$out" || fail "library path not absolute"
grep -A4 "Brisca R7K" <<<"$out" | grep -q "status: loaded" || fail "module not loaded by modutil"

# The same name again: one entry, the failure on standard error.
run -profile "$work/p" -InstallPKCS11 "Brisca R7K" "$module"
[ "$err" = "Error :NSS Add New PKCS Module Failed" ] || fail "second install: $err"
[ "$(timeout 60 modutil -dbdir "sql:$work/p" -list 2>&1 | grep -c 'Brisca R7K')" -eq 1 ] || fail "module twice"

run -profile "$work/p" -UninstallPKCS11 "Brisca R7K"
[ -z "$err" ] || fail "uninstall reported: $err"
timeout 60 modutil -dbdir "sql:$work/p" -list 2>&1 | grep -q "Brisca R7K" && fail "module still listed"

# Certificates with trust, in three encodings, two in one run.
for n in one two three; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key -out $n.pem -subj "/CN=Cert $n" -days 30 2>/dev/null
done
openssl x509 -in one.pem -outform DER -out one.der
openssl crl2pkcs7 -nocrl -certfile three.pem -outform DER -out three.p7b
openssl crl2pkcs7 -nocrl -certfile three.pem -out three-pem.p7b
trusted() { certutil -L -d "sql:$work/$1" | grep -c "CT,C,C" || true; }
profile c
run -profile "$work/c" -AddCertificate one.der -AddCertificate two.pem -TrustInfo "CT,C,C"
[ -z "$err" ] || fail "import reported: $err"
[ "$(trusted c)" -eq 2 ] || fail "two certificates with trust expected"
run -profile "$work/c" -addcertificate three.p7b -trustinfo "CT,C,C"
[ "$(trusted c)" -eq 3 ] || fail "PKCS#7 certificate not imported"
certutil -L -d "sql:$work/c"
# PEM PKCS#7 is not decoded by NSS.
run -profile "$work/c" -AddCertificate three-pem.p7b -TrustInfo "CT,C,C"
[ "$err" = "Error :Certificate Decode Failed" ] || fail "PEM PKCS#7: $err"

profile x
run -profile "$work/x" -AddCertificate one.der -TrustInfo XYZ
[ "$err" = "Failed Decode Trust String" ] || fail "bad trust string: $err"
[ "$(certutil -L -d "sql:$work/x" | grep -c "(NULL)" || true)" -eq 0 ] || fail "imported with a bad trust string"

# A profile with a password: imported, but without trust, and the tool says so.
rm -rf "$work/pw"; mkdir "$work/pw"; echo secret >"$work/pw.txt"
certutil -N -d "sql:$work/pw" -f "$work/pw.txt"
run -profile "$work/pw" -AddCertificate one.der -TrustInfo "CT,C,C"
[ "$err" = "Change trust info failed" ] || fail "password profile: $err"
out=$(certutil -L -d "sql:$work/pw")
grep -q "(NULL)" <<<"$out" || fail "certificate not imported into the password profile"
grep -q "CT,C,C" <<<"$out" && fail "trust set without the password"
echo "nssreg tool: ok"
