# Sourced by the client scripts: a personalised virtual token in a process of its own under a
# fresh R7K_ROOT, its stdin on file descriptor 3 (for "unplug", "plug", "fault ..."), stopped and the
# root removed when the script exits. A script that starts more processes defines `on_exit`, which
# runs first. With `prepared_token` set to 1 or 2 before sourcing, the token is that one of the
# states r7k_csp_prepare makes (in $R7K_ROOT/prepared: states, certificates, the CA); extra
# options of r7k-vtoken (for example --latency 1) come in the array `vtoken_options`.
export R7K_ROOT=$(mktemp -d) R7K_NO_REAL_DEVICES=1
token_source=(--preset personalised)
if [ -n "${prepared_token:-}" ]; then
  timeout 120 "$build/r7k_csp_prepare" --out "$R7K_ROOT/prepared" >/dev/null
  # The virtual token writes its state back when it ends: a copy keeps the prepared one as it was.
  cp "$R7K_ROOT/prepared/token$prepared_token.state" "$R7K_ROOT/token.state"
  token_source=(--state "$R7K_ROOT/token.state")
fi
fifo=$R7K_ROOT/vtoken.in
mkfifo "$fifo"
"$build/r7k-vtoken" "${token_source[@]}" ${vtoken_options[@]+"${vtoken_options[@]}"} --name t <"$fifo" \
  >"$R7K_ROOT/vtoken.out" 2>&1 &
vt=$!
exec 3>"$fifo"
trap '! declare -F on_exit >/dev/null || on_exit || true; echo quit >&3 || true; exec 3>&-; wait $vt || true; rm -rf "$R7K_ROOT"' EXIT
for _ in $(seq 1 100); do grep -q ready "$R7K_ROOT/vtoken.out" && break; sleep 0.05; done

# Writes to $1 an OpenSSL configuration that loads the pkcs11 engine $2 with the module $3; what
# stands on standard input is appended (sections of the caller's own).
pkcs11_engine_conf() {
  {
    cat <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $2
MODULE_PATH = $3
init = 0
CNF
    cat
  } >"$1"
}
