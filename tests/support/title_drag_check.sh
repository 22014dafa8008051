#!/usr/bin/env bash
# A drag of the title bar moves the window and ends with the button: after the
# release, moving the pointer leaves the window where it was dropped, and the
# window keeps drawing (the play tab's particles change between two pictures).
# Windows build under Wine, driven with xdotool (inside with_xvfb).
#   title_drag_check.sh OUT_DIR VarnholtLauncher.exe
set -uo pipefail
out="$1"; exe="$2"
rm -rf "$out"; mkdir -p "$out"
export WINEPREFIX="${WINEPREFIX:?}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export DBUS_SESSION_BUS_ADDRESS=disabled:  # Wine starts no bus of its own (~/.dbus)
export DISPLAY="${VARNHOLT_TEST_DISPLAY:-${DISPLAY:-}}"
deadline() { local secs="$1"; shift; local end=$((SECONDS + secs)); until "$@"; do ((SECONDS < end)) || return 1; sleep 0.1; done; }
fail() { echo "title drag: $*"; import -window root "$out/failure.png" 2>/dev/null; exit 1; }
wine "$exe" --server http://127.0.0.1:1 >/dev/null 2>&1 </dev/null &
launcher=$!
trap 'kill $launcher 2>/dev/null' EXIT
wid=""
window() { wid=$(xdotool search --name "Varnholt Launcher" 2>/dev/null | head -1); [[ -n "$wid" ]]; }
deadline 60 window || fail "no launcher window"
position() { xdotool getwindowgeometry "$wid" 2>/dev/null | awk '/Position/{print $2}'; }
# Found again on each try: a window of an earlier run that is still closing
# may have been the first one found.
placed() { window && [[ -n "$(position)" ]]; }
deadline 30 placed || fail "no window position"
sleep 1
before=$(position)
IFS=, read -r x0 y0 <<<"$before"
# Press on the caption's empty part, drag by (120, 80) in steps, release.
xdotool mousemove $((x0 + 400)) $((y0 + 19)); sleep 0.3
xdotool mousedown 1; sleep 0.3
for i in 1 2 3 4 5 6; do xdotool mousemove $((x0 + 400 + i * 20)) $((y0 + 19 + i * 13)); sleep 0.1; done
sleep 0.3; xdotool mouseup 1
# A busy machine may take a while to move it: watched until it moved.
dropped=""
moved() { dropped=$(position); [[ -n "$dropped" && "$dropped" != "$before" ]]; }
deadline 10 moved || fail "the drag did not move the window (at $before)"
sleep 0.5  # any last step of the drag lands before the pointer moves on
# Move without a button: the window must stay where it was dropped.
IFS=, read -r x1 y1 <<<"$dropped"
for i in 1 2 3 4 5 6; do xdotool mousemove $((x1 + 400 + 120 + i * 25)) $((y1 + 19 + 78 + i * 20)); sleep 0.1; done
sleep 0.5
after=$(position)
[[ "$after" == "$dropped" ]] || fail "the window followed the pointer with no button held ($dropped -> $after)"
# Still drawing: two pictures of the play tab 0.7 s apart differ.
import -window "$wid" "$out/a.png"; sleep 0.7; import -window "$wid" "$out/b.png"
changed=$(compare -metric AE "$out/a.png" "$out/b.png" /dev/null 2>&1 >/dev/null)
[[ "$changed" != 0 ]] || fail "the window stopped drawing"
echo "title drag: moved $before -> $dropped, stayed there, $changed pixels changed while idle"
