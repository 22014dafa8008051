#!/usr/bin/env bash
# End to end against the demo server, with the real window under a virtual
# display: the first update cycle installs the demo content, a click opens the
# account dialog, a guest sign-in stores a session, "ŽAISTI VARNHOLT" starts
# the demo client, which must receive the session's --token and --rsn.
#   e2e.sh linux|windows NATIVE_BUILD WINDOWS_BUILD OUT_DIR     (inside with_xvfb)
set -uo pipefail
mode="$1"; native="$(cd "$2" && pwd)"; win="$(cd "$3" && pwd)"; out="$4"
rm -rf "$out"; mkdir -p "$out"
out="$(cd "$out" && pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
if [[ "$mode" == windows ]]; then
  export WINEPREFIX="${WINEPREFIX:?}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export DBUS_SESSION_BUS_ADDRESS=disabled:  # Wine starts no bus of its own (~/.dbus)
  config="$WINEPREFIX/drive_c/users/$(whoami)/AppData/Local/Varnholt"
  session="$config/launcher_session.dpapi"
  client_program="$win/tools/demo_client.exe"
  launcher_dir="$win/launcher"
else
  export XDG_CONFIG_HOME="$out/config"
  # No keyring here (the sealed file holds the session), and no bus started
  # on demand, which would keep its address in ~/.dbus.
  export DBUS_SESSION_BUS_ADDRESS=disabled:
  config="$XDG_CONFIG_HOME/Varnholt"
  session="$config/launcher_session.sealed"
  client_program="$native/tools/demo_client"
  launcher_dir="$native/launcher"
fi
rm -rf "$config"
fail() { echo "e2e: $*"; import -window root "$out/failure.png" 2>/dev/null; exit 1; }
deadline() { local secs="$1"; shift; local end=$((SECONDS + secs)); until "$@"; do ((SECONDS < end)) || return 1; sleep 0.2; done; }

"$native/tools/make_demo_content" "$out/content" "$client_program" "$native/launcher/launcher_assets" ||
  fail "demo content"
# A port the system picks: a guessed one may be taken by anything else on the
# machine. The server names its address once it listens.
: >"$out/server.log"
ASAN_OPTIONS=detect_leaks=0 "$native/tools/varnholt_demo_server" --content "$out/content" --port 0 \
  --pbkdf2-iterations 1000 >"$out/server.log" 2>&1 &
server=$!
url_known() { url="$(sed -n 's/^demo server: \(http:[^ ]*\) serving .*/\1/p' "$out/server.log")"; [[ -n "$url" ]]; }
deadline 20 url_known || { kill $server 2>/dev/null; fail "the demo server did not start: $(cat "$out/server.log")"; }
cp -r "$launcher_dir" "$out/launcher"
if [[ "$mode" == windows ]]; then
  wineserver -p >/dev/null 2>&1 </dev/null &
  timeout 60 wine wineboot >/dev/null 2>&1 </dev/null
  wine "$out/launcher/VarnholtLauncher.exe" --server "$url" >/dev/null 2>&1 </dev/null &
else
  "$out/launcher/VarnholtLauncher" --server "$url" >"$out/launcher.log" 2>&1 </dev/null &
fi
launcher=$!
cleanup() {
  kill $launcher $server 2>/dev/null
  [[ "$mode" == windows ]] && timeout 20 wineserver -k >/dev/null 2>&1
  [[ "$mode" == windows ]] && rm -rf "$config"
}
trap cleanup EXIT

window() { wid=$(xdotool search --name "Varnholt Launcher" 2>/dev/null | head -1); [[ -n "$wid" ]]; }
deadline 60 window || fail "no launcher window"
installed() {
  python3 - "$out/content/client" "$out/launcher" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
for d, _, names in os.walk(src):
    for n in names:
        p = os.path.join(d, n); q = os.path.join(dst, os.path.relpath(p, src))
        if not os.path.isfile(q) or os.path.getsize(q) != os.path.getsize(p) or os.path.exists(q + ".part"):
            sys.exit(1)
PY
}
deadline 90 installed || fail "the first update cycle did not install the demo content"
# Without a window manager the SDL window would hold the keyboard focus, and
# SDL then takes the pointer from a global state that synthetic motion does not
# update; with the focus on the root window it follows the motion events. SDL
# acts on a change of focus only after 200 ms.
root_window="$(xwininfo -root | awk '/Window id/{print $4}')"
click() {
  if [[ "$mode" == linux ]]; then xdotool windowfocus "$root_window"; sleep 0.3; fi
  xdotool mousemove --window "$wid" "$1" "$2"; sleep 0.2; xdotool mousedown 1; sleep 0.1; xdotool mouseup 1
}
signed_in() { [[ -s "$session" ]]; }
# "Prisijungti / Registruotis" in the sidebar, then "Svečias" in the dialog; a
# click outside an open dialog is ignored, so the pair can simply be repeated.
try_guest() {
  signed_in && return 0
  click 123 687; sleep 0.5
  signed_in && return 0
  click 741 272; sleep 0.5
  signed_in
}
deadline 30 try_guest || fail "guest sign-in stored no session"
import -window root "$out/signed_in.png"
args="$out/launcher/demo_client_args.txt"
started() { [[ -s "$args" ]]; }
try_play() { started || click 1043 618; sleep 0.5; started; }  # "ŽAISTI VARNHOLT"
deadline 30 try_play || fail "the demo client was not started"
python3 - "$args" <<'PY' || fail "unexpected client arguments: $(tr '\n' ' ' <"$args")"
import re, sys
a = open(sys.argv[1], encoding="utf-8").read().split("\n")
t = a[a.index("--token") + 1]; r = a[a.index("--rsn") + 1]
assert a.index("--token") < a.index("--rsn")
assert re.fullmatch(r"[0-9a-f]{64}", t), t
assert r.startswith("Svečias-"), r
print("e2e: the demo client received --token", t[:8] + "… and --rsn", r)
assert "--server" in a
PY
import -window root "$out/played.png"

# The keyboard. Keys go to the window with the focus: the Linux build takes
# it directly (SDL acts on it after 200 ms, at its next look at the events);
# Wine takes it back only through a click (on an empty spot of the play tab,
# right of the tagline).
# The first key after a change of focus is sometimes lost under the virtual
# display, so a Shift (which does nothing here) goes first, and the keys whose
# effect can be seen are repeated until it is.
focus_keys() {
  if [[ "$mode" == linux ]]; then xdotool windowfocus "$wid"; else xdotool mousemove --window "$wid" 1100 110 click 1; fi
  sleep 0.6; xdotool key shift; sleep 0.2
}
key() { focus_keys; xdotool key "$@"; sleep 0.5; }
pixel_near() {  # pixel_near X Y R G B: the window's pixel, within 25 per channel
  local v r g b
  import -window "$wid" "$out/keys.png" 2>/dev/null
  v=$(convert "$out/keys.png" -format "%[pixel:p{$1,$2}]" info:); v="${v//[^0-9,]/}"
  IFS=, read -r r g b _ <<<"$v"
  (( ${r:-999} >= $3 - 25 && r <= $3 + 25 && g >= $4 - 25 && g <= $4 + 25 && b >= $5 - 25 && b <= $5 + 25 ))
}
settings_shown() { pixel_near 305 540 214 166 56; }  # the gold "Išsaugoti nustatymus"
try_ctrl4() { settings_shown || key ctrl+4; settings_shown; }
deadline 15 try_ctrl4 || fail "Ctrl+4 did not show the settings tab"
# Ctrl+1 back to the play tab, where Enter starts the client again.
rm -f "$args"
try_enter() { started || { key ctrl+1; xdotool key Return; sleep 0.5; }; started; }
deadline 20 try_enter || fail "Ctrl+1 and Enter did not start the client again"
# F5 checks the files again: a removed one comes back.
victim=$(cd "$out/content/client" && find . -type f ! -name '*.exe' ! -name 'demo_client*' | sort | head -1)
rm -f "$out/launcher/$victim"
try_f5() { installed || { key F5; sleep 1; }; installed; }
deadline 60 try_f5 || fail "F5 did not bring back $victim"
# The account dialog from the keyboard: sign out, open the dialog and switch
# it to registration, Esc closes it; reopened, the first field has the keys,
# Tab moves on, Enter registers.
signed_out() { [[ ! -s "$session" ]]; }
try_sign_out() { signed_out || click 123 684; sleep 0.5; signed_out; }
deadline 20 try_sign_out || fail "Atsijungti did not sign out"
click 123 687; sleep 0.5
click 606 272; sleep 0.3  # "Registruotis"
key Escape
click 123 687; sleep 0.5
if [[ "$mode" == linux ]]; then xdotool windowfocus "$wid"; sleep 0.6; xdotool key shift; sleep 0.2; fi
xdotool type --delay 30 "Klaviatura"; xdotool key Tab
xdotool type --delay 30 "klaviatura@example.lt"; xdotool key Tab
xdotool type --delay 30 "slaptazodis"; xdotool key Return
deadline 30 signed_in || fail "the dialog's keys did not register an account"
import -window root "$out/keys_done.png"
echo "e2e ($mode): Ctrl+4, Ctrl+1, Enter, F5 and the account dialog's Esc, Tab and Enter work"
echo "e2e ($mode): pictures in $out"
