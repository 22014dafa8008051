#!/usr/bin/env bash
# Runs the launcher's screenshot mode under a virtual display and checks the
# four pictures: 1220 x 740, and really the window (its title bar and sidebar
# colours at known pixels), not a black or transparent frame.
#   screenshot_check.sh OUT_DIR LAUNCHER [ARGS...]   (LAUNCHER may be "wine X.exe")
set -uo pipefail
out="$1"; shift
rm -rf "$out"
capture="$out"
if [[ "$1" == *wine* ]]; then capture="Z:${out//\//\\}"; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
export XDG_CONFIG_HOME="$out.config"
start=$(date +%s)
if [[ -n "${VARNHOLT_TEST_DISPLAY:-}" ]]; then
  DISPLAY="$VARNHOLT_TEST_DISPLAY" timeout --kill-after=10 120 dbus-run-session -- "$@" --capture-dir "$capture" \
    >/dev/null 2>&1
else
  timeout --kill-after=10 120 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
    "$@" --capture-dir "$capture" >/dev/null 2>&1
fi
rc=$?
echo "exit code $rc after $(( $(date +%s) - start )) s"
[[ $rc -eq 0 ]] || { echo "launcher exited with $rc"; exit 1; }
near() {  # near "srgb(r,g,b)" R G B
  local v="${1//[^0-9,]/}"; IFS=, read -r r g b _ <<<"$v"
  (( ${r:-999} >= $2 - 6 && r <= $2 + 6 && g >= $3 - 6 && g <= $3 + 6 && b >= $4 - 6 && b <= $4 + 6 ))
}
status=0
for f in tab_play tab_patches tab_world tab_settings; do
  p="$out/$f.png"
  [[ -f "$p" ]] || { echo "$f.png missing"; status=1; continue; }
  size=$(identify -format '%wx%h' "$p")
  [[ "$size" == 1220x740 ]] || { echo "$f.png is $size"; status=1; }
  title=$(convert "$p" -format '%[pixel:p{120,4}]' info:)
  side=$(convert "$p" -format '%[pixel:p{124,520}]' info:)
  near "$title" 7 10 17 || { echo "$f.png title bar pixel is $title"; status=1; }
  near "$side" 10 14 23 || { echo "$f.png sidebar pixel is $side"; status=1; }
done
[[ $status -eq 0 ]] && echo "four screenshots look like the launcher window"
exit $status
