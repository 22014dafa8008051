#!/bin/bash
# Installs the Varnholt launcher for the current user, without root: the
# launcher folder under $XDG_DATA_HOME/varnholt (else ~/.local/share/varnholt),
# where it updates itself and downloads the game, plus its menu entry, icons
# and AppStream data under $XDG_DATA_HOME.
#   install.sh                                  install, or update the launcher in place
#   install.sh --uninstall [--remove-settings]  remove it (the settings and the
#                                               session stay unless asked)
#   --quiet                                     print nothing but errors
set -euo pipefail
id=lt.varnholt.Launcher
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
uninstall=0 remove_settings=0 quiet=0
for arg in "$@"; do
  case "$arg" in
    --uninstall) uninstall=1 ;;
    --remove-settings) remove_settings=1 ;;
    --quiet) quiet=1 ;;
    *) echo "install.sh: unknown option $arg (--uninstall, --remove-settings, --quiet)" >&2; exit 2 ;;
  esac
done
say() { ((quiet)) || echo "$@"; }
# Only absolute values count, as the base-directory rules ask.
data="${XDG_DATA_HOME:-}"; [[ "$data" == /* ]] || data="${HOME:?}/.local/share"
config="${XDG_CONFIG_HOME:-}"; [[ "$config" == /* ]] || config="${HOME:?}/.config"
target="$data/varnholt"
marker="$target/.varnholt-install"
desktop="$data/applications/$id.desktop"
metainfo="$data/metainfo/$id.metainfo.xml"
icon_sizes=(16x16 24x24 32x32 48x48 64x64 128x128 256x256)

# A folder of this name that the installer did not make is never written to
# or removed.
ours() { [[ ! -e "$target" || -f "$marker" ]] || [[ -d "$target" && -z "$(ls -A "$target")" ]]; }
if ! ours; then
  echo "install.sh: $target exists and was not made by this installer; move it away first" >&2
  exit 1
fi

# Removes the folders it made below $data once they are empty.
prune() {
  local d="$1"
  while [[ "$d" == "$data"/* ]] && rmdir "$d" 2>/dev/null; do d="$(dirname "$d")"; done
}

if ((uninstall)); then
  rm -rf "$target"
  rm -f "$desktop" "$metainfo"
  prune "$(dirname "$desktop")"; prune "$(dirname "$metainfo")"
  for s in "${icon_sizes[@]}"; do
    rm -f "$data/icons/hicolor/$s/apps/$id.png"
    prune "$data/icons/hicolor/$s/apps"
  done
  if ((remove_settings)); then rm -rf "$config/Varnholt"; fi
  say "Varnholt pašalintas iš $target."
  exit 0
fi

# A desktop entry's Exec value: the path quoted, with the characters the
# format reserves escaped.
exec_quote() {
  local s="$1"
  s="${s//\\/\\\\\\\\}"; s="${s//\"/\\\\\"}"; s="${s//\`/\\\\\`}"; s="${s//\$/\\\\\$}"; s="${s//%/%%}"
  printf '"%s"' "$s"
}

mkdir -p "$target"
if [[ "$here" != "$target" ]]; then
  # The executable is put in place by a rename, so a running launcher keeps
  # its file and the folder never holds half a copy.
  cp -L "$here/VarnholtLauncher" "$target/.VarnholtLauncher.new"
  chmod 0755 "$target/.VarnholtLauncher.new"
  mv -f "$target/.VarnholtLauncher.new" "$target/VarnholtLauncher"
  rm -rf "$target/launcher_assets"
  cp -RL "$here/launcher_assets" "$target/launcher_assets"
  cp -RL "$here/share" "$target/"
  cp -L "$here/install.sh" "$here/varnholt-release" "$target/"
fi
cp -L "$here/varnholt-release" "$marker"

mkdir -p "$(dirname "$desktop")" "$(dirname "$metainfo")"
exe_line="Exec=$(exec_quote "$target/VarnholtLauncher")"
while IFS= read -r line; do
  if [[ "$line" == Exec=* ]]; then printf '%s\n' "$exe_line"; else printf '%s\n' "$line"; fi
done <"$here/share/applications/$id.desktop" >"$desktop.new"
mv -f "$desktop.new" "$desktop"
cp -L "$here/share/metainfo/$id.metainfo.xml" "$metainfo"
for s in "${icon_sizes[@]}"; do
  mkdir -p "$data/icons/hicolor/$s/apps"
  cp -L "$here/share/icons/hicolor/$s/apps/$id.png" "$data/icons/hicolor/$s/apps/$id.png"
done
say "Varnholt įdiegtas į $target; jį rasite programų meniu."
