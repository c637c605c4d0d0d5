#!/usr/bin/env bash
# TLS client authentication with a token key against `openssl s_server` (a certificate required):
# an RSA-2048 pair generated on a personalised virtual token, its certificate issued by a scratch
# authority and written beside it. TLS 1.3 lets an RSA client key sign only with RSA-PSS, which the
# token's mechanism table does not offer, so GnuTLS (`gnutls-cli`) and NSS (`tstclnt`) send no
# certificate and the server refuses them; with TLS 1.2 both authenticate. The OpenSSL pkcs11 engine
# pads on the host and signs with the raw RSA mechanism, so it authenticates with TLS 1.3 too.
set -euo pipefail
module=$1
build=$2
for c in pkcs11-tool openssl gnutls-cli; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
. "$(dirname "$0")/vtoken.bash"
fail() { echo "FAIL: $*"; exit 1; }
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
d=$R7K_ROOT
server=
on_exit() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; }

p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 7c01 --label tlsclient >/dev/null ||
  fail "key pair generation"
p11 --read-object --type pubkey --id 7c01 -o "$d/pub.der" >/dev/null || fail "reading the public key"
export OPENSSL_CONF=/dev/null
openssl pkey -pubin -inform DER -in "$d/pub.der" -out "$d/pub.pem"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -subj "/CN=Scratch CA" -days 2 2>/dev/null
openssl x509 -new -CA "$d/ca.pem" -CAkey "$d/ca.key" -force_pubkey "$d/pub.pem" -subj "/CN=TLS Client" -days 2 \
  -outform DER -out "$d/client.der" || fail "the scratch authority did not issue"
openssl x509 -inform DER -in "$d/client.der" -out "$d/client.pem"
p11 --login --pin 12345678 --write-object "$d/client.der" --type cert --id 7c01 --label tlsclient >/dev/null ||
  fail "writing the certificate"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/server.key" -out "$d/server.pem" -subj "/CN=localhost" \
  -days 2 2>/dev/null
url="pkcs11:token=Virtual%20token;object=tlsclient"

# One connection's server, on a free port of the loopback, which requires a certificate issued by the
# scratch authority and echoes a line reversed; `port` is set once it listens.
serve() {
  rm -f "$d/server.out"
  timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev -cert "$d/server.pem" -key "$d/server.key" \
    -Verify 1 -verify_return_error -CAfile "$d/ca.pem" "$1" </dev/null >"$d/server.out" 2>&1 &
  server=$!
  port=
  for _ in $(seq 100); do
    # The server's output may not exist yet: a failed look must not end the script (set -e).
    port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$d/server.out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  cat "$d/server.out"
  fail "s_server does not listen"
}
# Waits for the server to end; true when it authenticated the token's certificate.
server_accepted() {
  wait "$server" || true
  server=
  grep -q "^Peer certificate: CN = TLS Client" "$d/server.out"
}

gnutls() {
  echo hello | GNUTLS_PIN=12345678 timeout 60 gnutls-cli --provider "$module" --x509certfile "$url;type=cert" \
    --x509keyfile "$url;type=private" --x509cafile "$d/server.pem" --port "$port" localhost 2>&1 || true
}
serve -tls1_3
out=$(gnutls)
grep -q "No certificate was sent to peer" <<<"$out" || { echo "$out"; fail "gnutls-cli sent a certificate with TLS 1.3"; }
server_accepted && fail "the server accepted gnutls-cli with TLS 1.3"
grep -q "peer did not return a certificate" "$d/server.out" || { cat "$d/server.out"; fail "TLS 1.3: another failure"; }
serve -tls1_2
out=$(gnutls)
server_accepted || { echo "$out"; cat "$d/server.out"; fail "gnutls-cli did not authenticate with TLS 1.2"; }
grep -q "^olleh$" <<<"$out" || { echo "$out"; fail "gnutls-cli got no answer over TLS 1.2"; }
echo "gnutls-cli: TLS 1.3 refused, TLS 1.2 authenticated"

# NSS: the module in a scratch database, the token's certificate named by its nickname.
if command -v tstclnt >/dev/null && command -v modutil >/dev/null; then
  mkdir "$d/db"
  certutil -N -d "sql:$d/db" --empty-password
  timeout 120 modutil -force -dbdir "sql:$d/db" -add r7k -libfile "$module" >/dev/null 2>&1 || fail "modutil -add"
  echo 12345678 >"$d/pin.txt"
  # With TLS 1.3 the refusal arrives after the handshake, at the first read; with TLS 1.2 the client
  # ends after the handshake (-Q), as it would wait for the server's end of the connection.
  nss() {
    echo hello | timeout 60 tstclnt -d "sql:$d/db" -h 127.0.0.1 -p "$port" -n "Virtual token:tlsclient" \
      -W "$d/pin.txt" -o "$@" 2>&1 || true
  }
  serve -tls1_3
  out=$(nss -V tls1.3:tls1.3)
  server_accepted && fail "the server accepted tstclnt with TLS 1.3"
  grep -q "SSL_ERROR_RX_CERTIFICATE_REQUIRED_ALERT" <<<"$out" || { echo "$out"; fail "tstclnt: another failure"; }
  serve -tls1_2
  out=$(nss -V tls1.2:tls1.2 -Q)
  server_accepted || { echo "$out"; cat "$d/server.out"; fail "tstclnt did not authenticate with TLS 1.2"; }
  echo "tstclnt: TLS 1.3 refused, TLS 1.2 authenticated"
fi

# OpenSSL through the pkcs11 engine.
engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
if [ -f "$engine" ]; then
  pkcs11_engine_conf "$d/engine.cnf" "$engine" "$module" </dev/null
  serve -tls1_3
  out=$(echo hello | OPENSSL_CONF=$d/engine.cnf timeout 60 setsid -w openssl s_client -engine pkcs11 -keyform engine \
    -key "$url;type=private;pin-value=12345678" -cert "$d/client.pem" -CAfile "$d/server.pem" \
    -connect "127.0.0.1:$port" 2>&1 || true)
  server_accepted || { echo "$out"; cat "$d/server.out"; fail "the OpenSSL engine did not authenticate"; }
  grep -q "Protocol version: TLSv1.3" "$d/server.out" || fail "the OpenSSL engine did not use TLS 1.3"
  echo "OpenSSL pkcs11 engine: TLS 1.3 authenticated"
fi
echo "TLS client authentication: ok"
