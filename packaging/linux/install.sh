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
# The menu entry names the launcher on one line: a path with a line break or
# another control character would end that line and start another.
if [[ "$data" == *[[:cntrl:]]* ]]; then
  echo "install.sh: aplanko kelyje $data yra valdymo ženklas (pvz., eilutės pabaiga); nurodykite XDG_DATA_HOME be jo" >&2
  exit 2
fi
target="$data/varnholt"
marker="$target/.varnholt-install"
# The folders this installer made (outside the launcher folder too, such as
# ~/.local/share), one a line, so the uninstall removes them again once empty.
made_list="$target/.varnholt-folders"
# The files it placed in the launcher folder, relative to it, one a line: the
# uninstall removes these and the client files the launcher recorded as its
# own (placed_files.txt), and nothing else a player keeps there.
file_list="$target/.varnholt-files"
launcher_record="$target/placed_files.txt"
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

# The files this package places in the launcher folder, relative to it.
shipped() {
  echo VarnholtLauncher; echo install.sh; echo varnholt-release
  (cd "$here" && find -L launcher_assets share ! -type d 2>/dev/null)
}

# Removes the file NAME (relative to the launcher folder), and with it the
# sidecars an unfinished download leaves beside it, then each folder on its
# way that is left empty. A name that could reach outside the folder (an
# absolute path, that is an empty first part, "." or "..") is skipped, and so
# is a file behind a folder that is a link: it may lead anywhere.
remove_listed() {
  local name="$1" part dir="$target" rest="$1"
  while [[ "$rest" == */* ]]; do
    part="${rest%%/*}"; rest="${rest#*/}"
    [[ -n "$part" && "$part" != . && "$part" != .. ]] || return 0
    dir="$dir/$part"
    [[ -d "$dir" && ! -L "$dir" ]] || return 0
  done
  [[ -n "$rest" && "$rest" != . && "$rest" != .. ]] || return 0
  local f="$target/$name" s
  for s in "" .part .part.meta .chunks.part .chunks.part.meta; do
    [[ -d "$f$s" && ! -L "$f$s" ]] || rm -f "$f$s"
  done
  shopt -s nullglob
  for s in "$f".part.meta.*.tmp; do rm -f "$s"; done
  shopt -u nullglob
  while [[ "$dir" != "$target" ]]; do
    rmdir "$dir" 2>/dev/null || break
    dir="$(dirname "$dir")"
  done
}

# The launcher's record: UTF-16LE, CR LF after each name. The reading stops at
# a sequence that is not UTF-16, and the line it cuts short (without its line
# break) names nothing: the files of the lines from there on stay.
recorded() {
  [[ -f "$launcher_record" && ! -L "$launcher_record" ]] || return 0
  local line
  iconv -f UTF-16LE -t UTF-8 <"$launcher_record" 2>/dev/null | while IFS= read -r line; do
    printf '%s\n' "${line%$'\r'}"
  done
}

if ((uninstall)); then
  made=()
  if [[ -f "$made_list" ]]; then mapfile -t made <"$made_list"; fi
  if [[ -d "$target" ]]; then
    # The client files the launcher placed, then what the installer placed
    # (its list, else, from an install older than the list, what this package
    # ships).
    while IFS= read -r f; do remove_listed "$f"; done < <(recorded)
    if [[ -f "$file_list" && ! -L "$file_list" ]]; then
      while IFS= read -r f; do remove_listed "$f"; done <"$file_list"
    else
      while IFS= read -r f; do remove_listed "$f"; done < <(shipped)
    fi
    # The launcher's own names beside it: the new and previous launcher while
    # it replaces itself, its trial record, its lock, the last release it
    # accepted; then the records themselves.
    for f in VarnholtLauncher.new.exe VarnholtLauncher.old.exe VarnholtLauncher.old.exe.tmp \
             VarnholtLauncher.trial.json VarnholtLauncher.lock \
             .varnholt_release/manifest.json .varnholt_release/accepted.json \
             placed_files.txt .varnholt-files .varnholt-folders .varnholt-install; do
      remove_listed "$f"
    done
    rmdir "$target" 2>/dev/null || say "Jūsų failai liko aplanke $target."
  fi
  rm -f "$desktop" "$metainfo"
  for s in "${icon_sizes[@]}"; do rm -f "$data/icons/hicolor/$s/apps/$id.png"; done
  if ((remove_settings)); then rm -rf "$config/Varnholt"; fi
  # The folders it made, deepest first, each only when nothing else is in it.
  while IFS= read -r d; do
    if [[ "$d" == /* ]]; then rmdir "$d" 2>/dev/null || true; fi
  done < <(printf '%s\n' "${made[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
  say "Varnholt pašalintas iš $target."
  exit 0
fi

# Makes a folder with its missing parents and notes each one it made.
made_now=()
make_dir() {
  local d="$1" missing=()
  while [[ ! -e "$d" && "$d" == /?* ]]; do missing+=("$d"); d="$(dirname "$d")"; done
  mkdir -p "$1"
  made_now+=("${missing[@]}")
}

# Puts a copy of SOURCE at DEST by a rename from a new file of a random name
# in the same folder: a link or file planted at any name is never written
# through, and DEST never holds half a copy (a running launcher keeps its
# file).
temps=()
trap 'rm -f "${temps[@]}"' EXIT
place() { # SOURCE DEST MODE
  local tmp
  tmp="$(mktemp "$(dirname "$2")/.varnholt.XXXXXXXX")"
  temps+=("$tmp")
  cp -L "$1" "$tmp"
  chmod "$3" "$tmp"
  mv -f "$tmp" "$2"
}

# A desktop entry's Exec value: the path quoted, with the characters the
# format reserves escaped.
exec_quote() {
  local s="$1"
  s="${s//\\/\\\\\\\\}"; s="${s//\"/\\\\\"}"; s="${s//\`/\\\\\`}"; s="${s//\$/\\\\\$}"; s="${s//%/%%}"
  printf '"%s"' "$s"
}

# Adds the folders made so far to the list, which keeps those of earlier
# installs; noted as soon as the launcher folder exists, so an install that
# stops half-way and is run again still knows them.
note_made() {
  ((${#made_now[@]})) || return 0
  local list
  list="$(mktemp "$target/.varnholt.XXXXXXXX")"
  temps+=("$list")
  if [[ -f "$made_list" && ! -L "$made_list" ]]; then cat "$made_list" >"$list"; fi
  printf '%s\n' "${made_now[@]}" >>"$list"
  mv -f "$list" "$made_list"
  made_now=()
}

# Adds what this package places to the list of the installer's files, which
# keeps those of earlier installs; written before any of them is placed, so
# an install that stops half-way leaves nothing unlisted.
note_files() {
  local list
  list="$(mktemp "$target/.varnholt.XXXXXXXX")"
  temps+=("$list")
  { if [[ -f "$file_list" && ! -L "$file_list" ]]; then cat "$file_list"; fi; shipped; } | awk '!seen[$0]++' >"$list"
  mv -f "$list" "$file_list"
}

make_dir "$target"
note_made
if [[ "$here" != "$target" ]]; then
  note_files
  place "$here/VarnholtLauncher" "$target/VarnholtLauncher" 0755
  # The folders are copied whole, new, after what was at their names is gone
  # (rm removes a link, never what it leads to).
  rm -rf "$target/launcher_assets" "$target/share"
  cp -RL "$here/launcher_assets" "$target/launcher_assets"
  cp -RL "$here/share" "$target/share"
  place "$here/install.sh" "$target/install.sh" 0755
  place "$here/varnholt-release" "$target/varnholt-release" 0644
fi
place "$here/varnholt-release" "$marker" 0644

make_dir "$(dirname "$desktop")"; make_dir "$(dirname "$metainfo")"
exe_line="Exec=$(exec_quote "$target/VarnholtLauncher")"
entry="$(mktemp "$(dirname "$desktop")/.varnholt.XXXXXXXX")"
temps+=("$entry")
while IFS= read -r line; do
  if [[ "$line" == Exec=* ]]; then printf '%s\n' "$exe_line"; else printf '%s\n' "$line"; fi
done <"$here/share/applications/$id.desktop" >"$entry"
chmod 0644 "$entry"
mv -f "$entry" "$desktop"
place "$here/share/metainfo/$id.metainfo.xml" "$metainfo" 0644
for s in "${icon_sizes[@]}"; do
  make_dir "$data/icons/hicolor/$s/apps"
  place "$here/share/icons/hicolor/$s/apps/$id.png" "$data/icons/hicolor/$s/apps/$id.png" 0644
done
note_made
say "Varnholt įdiegtas į $target; jį rasite programų meniu."
