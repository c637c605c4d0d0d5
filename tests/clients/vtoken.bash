# Sourced by the client scripts: a personalised virtual token in a process of its own under a
# fresh R7K_ROOT, its stdin on file descriptor 3 (for "unplug", "plug", "fault ..."), stopped and the
# root removed when the script exits. A script that starts more processes defines `on_exit`, which
# runs first.
export R7K_ROOT=$(mktemp -d) R7K_NO_REAL_DEVICES=1
fifo=$R7K_ROOT/vtoken.in
mkfifo "$fifo"
"$build/r7k-vtoken" --preset personalised --name t <"$fifo" >"$R7K_ROOT/vtoken.out" 2>&1 &
vt=$!
exec 3>"$fifo"
trap '! declare -F on_exit >/dev/null || on_exit || true; echo quit >&3 || true; exec 3>&-; wait $vt || true; rm -rf "$R7K_ROOT"' EXIT
for _ in $(seq 1 100); do grep -q ready "$R7K_ROOT/vtoken.out" && break; sleep 0.05; done
