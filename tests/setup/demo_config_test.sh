#!/usr/bin/env bash
# scripts/demo given a relative DEMO_DIR keeps the launcher's configuration
# folder (settings, the kept-download mark, release state) inside DEMO_DIR,
# and writes nothing into the user's own configuration folder.
#   demo_config_test.sh SCRIPTS_DIR BUILD_DIR
set -uo pipefail
scripts="$1"; build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY DEMO_PORT XDG_CONFIG_HOME
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
export HOME="$work/home"
mkdir -p "$HOME"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

(cd "$work" && timeout 150 "$scripts/demo" "$build" relative/demo >"$work/demo.out" 2>&1)
rc=$?
[[ $rc -eq 0 ]] || fail "the demo failed ($rc): $(tail -5 "$work/demo.out")"
[[ -d "$work/relative/demo/config/Varnholt" ]] ||
  fail "no configuration in the demo folder: $(cd "$work" && find relative/demo/config 2>&1 | head -5)"
[[ ! -e "$HOME/.config/Varnholt" ]] || fail "the demo wrote into the user's configuration folder: $(ls -A "$HOME/.config/Varnholt")"

[[ $failed -eq 0 ]] && echo "demo configuration folder: 1 passed, 0 failed"
exit $failed
