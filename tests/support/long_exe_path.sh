#!/bin/sh
# The Windows build started from a folder whose path is longer than 520 UTF-16
# units finds its own full path, not one cut short. Wine starts it from the
# Unix side here; a program past MAX_PATH cannot be started from inside Wine.
set -e
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dir="$root"
for letter in a b c d e f g; do dir="$dir/$(printf '%090d' 0 | tr 0 "$letter")"; done
mkdir -p "$dir"
cp "$1" "$dir/VarnholtLauncher.exe"
# Wine's drive Z: is the Unix root (winepath itself cuts long paths).
want="Z:$(printf '%s' "$dir/VarnholtLauncher.exe" | tr / '\\')"
got="$(wine "$dir/VarnholtLauncher.exe" --print-exe-path | tr -d '\r')"
if [ "$got" != "$want" ]; then
  printf 'got:  %s\nwant: %s\n' "$got" "$want"
  exit 1
fi
echo "own path found in full (${#want} characters)"
