#!/usr/bin/env bash
# scripts/demo with its port taken: DEMO_PORT named and taken ends the demo at
# once with a message naming DEMO_PORT, before any launcher runs; the default
# port taken moves the demo server to a free port, and the launcher runs
# against that server, not against whatever holds the port.
#   demo_port_test.sh SCRIPTS_DIR BUILD_DIR
set -uo pipefail
scripts="$1"; build="$2"
work="$(mktemp -d)"
holders=()
trap 'for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY DEMO_PORT
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Holds a port on 127.0.0.1 (0: any) and prints it; it accepts nothing.
hold() {
  local fifo="$work/hold.$RANDOM"
  mkfifo "$fifo"
  python3 -c '
import socket, sys, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    print(s.getsockname()[1], flush=True)
except OSError:
    print(0, flush=True)
time.sleep(600)' "$1" >"$fifo" &
  holders+=($!)
  read -r -t 20 held <"$fifo"
  rm -f "$fifo"
}

hold 0
port="$held"
DEMO_PORT="$port" timeout 150 "$scripts/demo" "$build" "$work/named" >"$work/named.out" 2>&1
rc=$?
[[ $rc -ne 0 ]] || fail "DEMO_PORT=$port taken, yet the demo exited 0"
grep -q "DEMO_PORT" "$work/named.out" || fail "no message naming DEMO_PORT: $(cat "$work/named.out")"
[[ ! -e "$work/named/screenshots" && ! -e "$work/named/config" ]] || fail "the launcher ran although the port was taken"

# 8787 taken (by this test, or by anything else on the machine).
hold 8787
timeout 150 "$scripts/demo" "$build" "$work/default" >"$work/default.out" 2>&1
rc=$?
url="$(sed -n 's/^demo: the demo server listens on //p' "$work/default.out")"
[[ $rc -eq 0 ]] || fail "default port taken: the demo failed ($rc): $(tail -5 "$work/default.out")"
[[ -n "$url" && "$url" != *:8787 ]] || fail "the demo server did not move off 8787 (url '$url')"
for f in tab_play tab_patches tab_world tab_settings; do
  [[ -s "$work/default/screenshots/$f.png" ]] || fail "$f.png missing after the demo on $url"
done

[[ $failed -eq 0 ]] && echo "demo port: 2 passed, 0 failed"
exit $failed
