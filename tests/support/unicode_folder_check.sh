#!/usr/bin/env bash
# The launcher installed in a folder whose name holds "Ž" and "Ą" must draw
# the same pixels as in an ASCII-named one: its fonts (and every other file it
# reads) are found through the folder's real name. Runs the screenshot mode of
# both copies and compares the settings tab picture, which is the same in
# every run (no animation, the same offline server).
#   unicode_folder_check.sh OUT_DIR LAUNCHER_DIR [wine]
set -uo pipefail
out="$1"; src="$2"; runner="${3:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$out"; mkdir -p "$out"
out="$(cd "$out" && pwd)"
exe=VarnholtLauncher; [[ "$runner" == wine ]] && exe=VarnholtLauncher.exe
status=0
# The pictures go to ASCII-named folders (only the launcher's folder is
# under test).
for run in ascii unicode; do
  folder="$out/ascii"; [[ "$run" == unicode ]] && folder="$out/Žaidimai Ąžuolas"
  mkdir -p "$folder"
  cp -r "$src" "$folder/launcher"
  launch=("$folder/launcher/$exe"); [[ "$runner" == wine ]] && launch=("$here/../../scripts/wine_run" "${launch[@]}")
  "$here/screenshot_check.sh" "$out/shots-$run" "${launch[@]}" --server http://127.0.0.1:1 >"$out/$run.log" 2>&1 ||
    status=1
done
[[ $status -eq 0 ]] || { echo "a screenshot run failed:"; cat "$out"/*.log; exit 1; }
diff=$(compare -metric AE "$out/shots-ascii/tab_settings.png" "$out/shots-unicode/tab_settings.png" \
  "$out/difference.png" 2>&1 >/dev/null)
echo "pixels that differ between the two folders: $diff"
[[ "$diff" == 0 ]]
