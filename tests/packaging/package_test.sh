#!/usr/bin/env bash
# The release packages, installed, used and removed the way a player does it,
# without administrator rights and against the demo server on 127.0.0.1:
#   - Windows: the installer refuses a folder it did not make and runs
#     silently under Wine (a private copy of the prefix, its LOCALAPPDATA
#     moved to a temporary folder); the installed launcher downloads the
#     client files, runs its screenshot mode and replaces itself with a newer
#     build; the uninstaller removes what the installer and the launcher
#     placed and nothing of the player's, keeping the settings unless asked.
#   - Linux: install.sh from the tar.gz into a temporary HOME (a name with a
#     space and Lithuanian letters); the menu entry's command starts it; the
#     same download, screenshot and self-update; the desktop files validate;
#     uninstall leaves the HOME as it was.
#   - .deb: installed with dpkg into a throw-away root; its varnholt-launcher
#     places the per-user copy in a temporary HOME and runs it, re-placing it
#     only when a newer system copy arrives; lintian reports only the tags
#     explained in lintian_allowed.txt.
# Each part prints "package-test: NAME passed" or "package-test: NAME FAILED: why".
#   [PACKAGE_SIGN_KEY=PEM] TRIAL_PROBE=PROGRAM package_test.sh PACKAGES_DIR LINUX_BUILD WINDOWS_BUILD [PARTS]   (inside with_xvfb)
# PARTS: any of "windows linux deb" (default: all three).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
packages="$(cd "$1" && pwd)"; native="$(cd "$2" && pwd)"; win="$(cd "$3" && pwd)"
# The newer launcher offered to the installed ones (TRIAL_PROBE): a stand-in
# that commits its trial as a healthy launcher does and records its arguments.
probe="$(cd "$(dirname "$TRIAL_PROBE")" && pwd)/$(basename "$TRIAL_PROBE")"
version="$(sed -n 's/^#define VARNHOLT_VERSION "\(.*\)"$/\1/p' "$native/generated/varnholt_version.h")"
work="$(mktemp -d)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
unset XDG_DATA_HOME XDG_CONFIG_HOME  # no real folders
# No real keyring either, and no bus started on demand into the test's HOME:
# the session goes to the sealed file.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
real_home="${HOME:-}"
server=""; launcher=""; base_prefix="${WINEPREFIX:-$root/build/wineprefix}"
cleanup() {
  [[ -n "$launcher" ]] && kill "$launcher" 2>/dev/null
  [[ -n "$server" ]] && kill "$server" 2>/dev/null
  [[ -d "$work/pfx" ]] && WINEPREFIX="$work/pfx" timeout 30 wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
deadline() { local secs="$1"; shift; local end=$((SECONDS + secs)); until "$@"; do ((SECONDS < end)) || return 1; sleep 0.2; done; }

problems=(); failures=0
check() { local why="$1"; shift; "$@" || problems+=("$why"); }
report() {
  if ((${#problems[@]} == 0)); then echo "package-test: $1 passed"; else
    local p; for p in "${problems[@]}"; do echo "package-test: $1 FAILED: $p"; done
    failures=$((failures + 1)); fi
  problems=()
}

# --- The demo server with a small client, and a newer "launcher" to offer later.
content="$work/content"
mkdir -p "$content/client/game_bundle" "$content/client/data"
printf 'client build\n' >"$content/client/VarnholtClient.exe"
printf '<!doctype html><title>Varnholt</title>\n' >"$content/client/game_bundle/index.html"
head -c 300000 /dev/urandom >"$content/client/data/world.pak"
mkdir -p "$content/client/data/Žemėlapiai"; printf 'ąžuolynas\n' >"$content/client/data/Žemėlapiai/ąžuolynas.txt"
: >"$work/server.out"  # read below before the server has written to it
# Packages built trusting a release key get a server signing with its private
# half (PACKAGE_SIGN_KEY).
"$native/tools/varnholt_demo_server" --content "$content" --port 0 --pbkdf2-iterations 1000 \
  ${PACKAGE_SIGN_KEY:+--sign-key "$PACKAGE_SIGN_KEY"} >"$work/server.out" 2>&1 &
server=$!
url_known() { url="$(sed -n 's/^demo server: \(http:[^ ]*\) serving .*/\1/p' "$work/server.out")"; [[ -n "$url" ]]; }
deadline 20 url_known || { echo "package-test: demo server FAILED: it did not start"; exit 1; }
has_client() { # FOLDER: every client file in place, none half-written
  local f
  for f in VarnholtClient.exe game_bundle/index.html data/world.pak data/Žemėlapiai/ąžuolynas.txt; do
    cmp -s "$content/client/$f" "$1/$f" || return 1
  done
}
# Offers PROGRAM as launcher 1.0.1 (empty: offers none). A signing server
# numbers each changed content as a new release: launchers refuse another
# manifest under a release number they took.
release=1
offer_launcher() {
  release=$((release + 1))
  printf '{"release": %d}\n' "$release" >"$content/release.json"
  rm -rf "$content/launcher"
  [[ -z "$1" ]] && return 0
  mkdir -p "$content/launcher"
  cp "$1" "$content/launcher/VarnholtLauncher.exe"
  echo 1.0.1 >"$content/launcher/version.txt"
}
# Runs a launcher command in the background until the function CONDITION holds;
# gives up 90 s after the start, or 10 s after the command ended (a launcher
# that replaced itself ends before its successor has done its part).
run_until() { # CONDITION LOG COMMAND...
  local condition="$1" log="$2"; shift 2
  "$@" --server "$url" >"$log" 2>&1 </dev/null &
  launcher=$!
  local end=$((SECONDS + 90)) ok=1
  while ((SECONDS < end)); do
    if $condition; then ok=0; break; fi
    if ! kill -0 "$launcher" 2>/dev/null && ((end > SECONDS + 10)); then end=$((SECONDS + 10)); fi
    sleep 0.2
  done
  kill "$launcher" 2>/dev/null; wait "$launcher" 2>/dev/null; launcher=""
  return $ok
}
shots() { # OUT COMMAND...: the screenshot mode, checked like the build's own
  local out="$1"; shift
  "$root/tests/support/screenshot_check.sh" "$out" "$@" --server "$url" >"$out.log" 2>&1
}
listing() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }

# --- Windows: installer, launcher, self-update, uninstaller.
windows() {
  local setup="$packages/Varnholt-$version-windows-x64-setup.exe"
  [[ -f "$setup" ]] || { problems+=("no $setup"); return; }
  cp -a "$base_prefix" "$work/pfx"
  export WINEPREFIX="$work/pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # An empty HOME: installing, running and removing the launcher under Wine
  # writes nothing into it (no menu entries, no bus address, no caches).
  export HOME="$work/win-home"
  mkdir -p "$HOME"
  local lad="$work/localappdata" winpath
  mkdir -p "$lad"
  winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
  wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
    /v "Local AppData" /t REG_EXPAND_SZ /d "$(winpath "$lad")" /f >/dev/null 2>&1
  local inst="$lad/Programs/Varnholt" user_dir="$WINEPREFIX/drive_c/users/$(whoami)"
  local menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Varnholt.lnk"
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnholt'

  # A folder holding something else is refused, and left as it was, even when
  # a file in it has the launcher's name: only the installer's own marker
  # makes a folder its own.
  mkdir -p "$work/other" "$work/named/photos"; echo keep >"$work/other/notes.txt"
  echo keep >"$work/named/VarnholtLauncher.exe"; echo keep >"$work/named/photos/holiday.jpg"
  local d
  for d in other named; do
    local kept; kept="$(listing "$work/$d")"
    timeout 120 wine "$setup" /S "/D=$(winpath "$work/$d")" >/dev/null 2>&1
    check "the installer used the folder $d, which held other files" test "$(listing "$work/$d")" == "$kept"
  done

  timeout 120 wine "$setup" /S >/dev/null 2>&1
  check "installer exit code" test $? -eq 0
  # Installing again over its own install is an update, not a foreign folder.
  timeout 120 wine "$setup" /S >/dev/null 2>&1
  check "installing again into its own folder failed" test $? -eq 0
  check "no launcher in LOCALAPPDATA\\Programs\\Varnholt" test -f "$inst/VarnholtLauncher.exe"
  check "no fonts installed" test -f "$inst/launcher_assets/fonts/NotoSans-Regular.ttf"
  check "no uninstaller" test -f "$inst/uninstall.exe"
  check "no Start-menu shortcut" test -f "$menu"
  check "the Start-menu shortcut does not lead to the installed launcher" \
    grep -q 'Programs\\Varnholt\\VarnholtLauncher.exe' <(strings -a "$menu"; strings -a -e l "$menu")
  check "no desktop shortcut" test -f "$user_dir/Desktop/Varnholt.lnk"
  local reg
  reg="$(wine reg query "$key" 2>/dev/null | tr -d '\r')"
  check "uninstall entry without version $version: $reg" grep -Eq "DisplayVersion +REG_SZ +$version\$" <<<"$reg"
  check "uninstall entry without publisher" grep -Eq "Publisher +REG_SZ +Varnholt\$" <<<"$reg"
  check "uninstall entry without icon" grep -q 'DisplayIcon.*VarnholtLauncher.exe' <<<"$reg"
  check "uninstall entry without quiet uninstall" grep -q 'QuietUninstallString.*uninstall.exe" /S' <<<"$reg"

  installed() { has_client "$inst"; }
  check "the installed launcher did not download the client files" \
    run_until installed "$work/win-run.log" wine "$inst/VarnholtLauncher.exe"
  check "screenshot mode of the installed launcher: $(tail -3 "$work/win-shots.log" 2>/dev/null)" \
    shots "$work/win-shots" wine "$inst/VarnholtLauncher.exe"
  check "screenshot mode of the installed launcher: $(tail -3 "$work/win-shots.log")" \
    grep -q "four screenshots look like" "$work/win-shots.log"

  # Self-update: the suites' trial stand-in offered as a newer launcher commits
  # its trial and records the command line it is started with, beside itself.
  offer_launcher "$win/tests/trial_probe.exe"
  replaced() { cmp -s "$win/tests/trial_probe.exe" "$inst/VarnholtLauncher.exe" &&
               grep -q -- "--cleanup-old" "$inst/received_args.txt" 2>/dev/null; }
  check "the installed launcher did not replace itself" \
    run_until replaced "$work/win-update.log" wine "$inst/VarnholtLauncher.exe"
  offer_launcher ""

  # The stand-in launcher's own record of its start is not the launcher's.
  rm -f "$inst/demo_client_args.txt" "$inst/received_args.txt" "$inst/probe_starts.txt"

  # Uninstall removes what the installer and the launcher placed, and folders
  # left empty; the player's own files in the folder stay, also in a folder
  # the client files use. It keeps the settings folder. The uninstaller
  # finishes from a copy of itself, so its end is observed.
  mkdir -p "$inst/photos" "$inst/OtherGame" "$inst/data"
  echo own >"$inst/photos/holiday.jpg"; echo own >"$inst/thesis.docx"; echo own >"$inst/OtherGame/save.dat"
  echo own >"$inst/data/my_notes.txt"
  local own; own="$(printf '%s\n' ./OtherGame ./OtherGame/save.dat ./data ./data/my_notes.txt ./photos \
    ./photos/holiday.jpg ./thesis.docx | LC_ALL=C sort)"
  # Lines of the launcher's record that could reach beyond its own files
  # (a way out of the folder, a wildcard, a drive) remove nothing.
  echo own >"$lad/Programs/keep.txt"
  printf '../keep.txt\r\n*.docx\r\nphotos\\*\r\n%s\r\n' "$(winpath "$lad/Programs/keep.txt")" |
    iconv -f UTF-8 -t UTF-16LE >>"$inst/placed_files.txt"
  mkdir -p "$lad/Varnholt"; echo '{}' >"$lad/Varnholt/launcher_config.json"
  # What an interrupted download of a client file leaves beside it goes too.
  local sidecar
  for sidecar in .part .part.meta .chunks.part .chunks.part.meta .part.meta.0123456789abcdef.tmp; do
    echo partial >"$inst/data/Žemėlapiai/ąžuolynas.txt$sidecar"
  done
  wine "$inst/uninstall.exe" /S >/dev/null 2>&1
  uninstalled() { [[ "$(listing "$inst")" == "$own" && ! -e "$menu" && ! -e "$user_dir/Desktop/Varnholt.lnk" ]]; }
  deadline 60 uninstalled
  check "uninstall did not leave exactly the player's files: $(listing "$inst" | tr '\n' ' ')" uninstalled
  check "uninstall followed a record line out of its folder" test -f "$lad/Programs/keep.txt"
  rm -f "$lad/Programs/keep.txt"
  check "uninstall left its registry entry" bash -c "! wine reg query '$key' >/dev/null 2>&1"
  check "uninstall removed the settings without being asked" test -f "$lad/Varnholt/launcher_config.json"
  # A folder the installer no longer knows (its marker went with it) is not
  # used again.
  timeout 120 wine "$setup" /S >/dev/null 2>&1
  check "the installer used the folder left with the player's files" test "$(listing "$inst")" == "$own"

  # Asked, it removes the settings too, and a folder holding nothing of the
  # player's goes entirely.
  gone() { [[ ! -e "$inst" && ! -e "$menu" && ! -e "$user_dir/Desktop/Varnholt.lnk" ]]; }
  rm -rf "$inst"
  timeout 120 wine "$setup" /S >/dev/null 2>&1
  check "the installed launcher did not download the client files again" \
    run_until installed "$work/win-run2.log" wine "$inst/VarnholtLauncher.exe"
  wine "$inst/uninstall.exe" /S /REMOVESETTINGS >/dev/null 2>&1
  all_gone() { gone && [[ ! -e "$lad/Varnholt" ]]; }
  check "uninstall /REMOVESETTINGS kept: $(listing "$lad" | tr '\n' ' ')" deadline 60 all_gone
  timeout 30 wineserver -k >/dev/null 2>&1
  check "the Windows run wrote into HOME: $(listing "$HOME" | head -5 | tr '\n' ' ')" test -z "$(listing "$HOME")"
  export WINEPREFIX="$base_prefix" HOME="$real_home"
}

# The command a desktop runs for an entry's Exec line (the quoting rules of
# desktop entries), one argument per line.
exec_argv() {
  python3 - "$1" <<'PY'
import sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("Exec="))[5:].rstrip("\n")
value, i = "", 0
while i < len(line):  # the string-value escapes first
    if line[i] == "\\" and i + 1 < len(line):
        value += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(line[i + 1], "\\" + line[i + 1]); i += 2
    else:
        value += line[i]; i += 1
args, cur, quoted, i, started = [], "", False, 0, False
while i < len(value):
    c = value[i]
    if quoted:
        if c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            cur += value[i + 1]; i += 2; continue
        if c == '"':
            quoted = False
        else:
            cur += c
    elif c == '"':
        quoted, started = True, True
    elif c == " ":
        if started or cur: args.append(cur)
        cur, started = "", False
    elif c == "%" and i + 1 < len(value):
        if value[i + 1] == "%": cur += "%"
        i += 2; started = True; continue
    else:
        cur += c; started = True
    i += 1
if started or cur: args.append(cur)
print("\n".join(args))
PY
}

# --- Linux: tar.gz + install.sh.
linux() {
  local tarball="$packages/varnholt-launcher-$version-linux-x86_64.tar.gz"
  [[ -f "$tarball" ]] || { problems+=("no $tarball"); return; }
  # An empty HOME, as a new account has: install.sh makes ~/.local/share
  # itself and removes it again.
  export HOME="$work/home Žaidėjas \"q\" \$x"
  mkdir -p "$HOME"
  local before; before="$(listing "$HOME")"
  mkdir -p "$work/unpack" && tar -C "$work/unpack" -xzf "$tarball"
  local from="$work/unpack/varnholt-launcher-$version-linux-x86_64"
  "$from/install.sh" >"$work/install.log" 2>&1
  check "install.sh failed: $(cat "$work/install.log")" test $? -eq 0
  local target="$HOME/.local/share/varnholt" id=lt.varnholt.Launcher
  local desktop="$HOME/.local/share/applications/$id.desktop"
  local metainfo="$HOME/.local/share/metainfo/$id.metainfo.xml"
  check "no launcher in ~/.local/share/varnholt" test -x "$target/VarnholtLauncher"
  check "desktop entry does not validate: $(desktop-file-validate "$desktop" 2>&1)" desktop-file-validate "$desktop"
  check "desktop entry lacks its fields" grep -q '^Name\[lt\]=Varnholt paleidyklė$' "$desktop"
  check "desktop entry is not in Game" grep -q '^Categories=Game;' "$desktop"
  local validation; validation="$(appstreamcli validate --no-net "$metainfo" 2>&1)"
  check "metainfo does not validate: $validation" test $? -eq 0
  check "metainfo does not carry release $version" grep -q "<release version=\"$version\"" "$metainfo"
  local s
  for s in 16 24 32 48 64 128 256; do
    check "no ${s}x$s icon" test "$(identify -format '%wx%h' "$HOME/.local/share/icons/hicolor/${s}x$s/apps/$id.png" 2>/dev/null)" == "${s}x$s"
  done
  # Installed again over itself with links planted at the names it writes
  # (old temporary names, the AppStream file): no link is written through, and
  # the installed files are files.
  echo victim >"$work/victim"
  ln -s "$work/victim" "$target/.VarnholtLauncher.new"
  ln -s "$work/victim" "$desktop.new"
  rm -f "$metainfo"; ln -s "$work/victim" "$metainfo"
  "$from/install.sh" >"$work/install2.log" 2>&1
  check "install.sh over itself failed: $(cat "$work/install2.log")" test $? -eq 0
  check "install.sh wrote through a planted link" test "$(cat "$work/victim")" == victim
  check "the installed launcher or metainfo is a link" \
    test -f "$target/VarnholtLauncher" -a ! -L "$target/VarnholtLauncher" -a ! -L "$metainfo"
  check "the installed launcher differs from the package's" cmp -s "$from/VarnholtLauncher" "$target/VarnholtLauncher"
  rm -f "$target/.VarnholtLauncher.new" "$desktop.new"
  check "install.sh left temporary files: $(cd "$HOME" && find . -name '.varnholt.*' | tr '\n' ' ')" \
    test -z "$(find "$HOME" -name '.varnholt.*')"
  # A data folder whose name holds a line break would write a second line
  # into the menu entry: refused, and nothing is made.
  local nl="$work/data"$'\n'"Exec=/bin/false"
  XDG_DATA_HOME="$nl" "$from/install.sh" >/dev/null 2>&1
  check "install.sh accepted an XDG_DATA_HOME with a line break" test $? -ne 0 -a ! -e "$nl"

  local -a argv
  mapfile -t argv < <(exec_argv "$desktop")
  check "the menu entry's command is '${argv[*]}', not the installed launcher" \
    test "${#argv[@]}" -eq 1 -a "${argv[0]:-}" == "$target/VarnholtLauncher"

  installed() { has_client "$target"; }
  check "the installed launcher did not download the client files" \
    run_until installed "$work/linux-run.log" "${argv[@]}"
  check "screenshot mode from the menu entry: $(tail -3 "$work/linux-shots.log" 2>/dev/null)" \
    shots "$work/linux-shots" "${argv[@]}"

  # Self-update: the trial stand-in as a newer launcher, which commits its
  # trial and records how it was started.
  offer_launcher "$probe"
  replaced() { cmp -s "$probe" "$target/VarnholtLauncher" &&
               grep -q -- "--cleanup-old" "$target/received_args.txt" 2>/dev/null; }
  check "the installed launcher did not replace itself" \
    run_until replaced "$work/linux-update.log" "$target/VarnholtLauncher"
  offer_launcher ""

  # The stand-in launcher's own record of its start is not the launcher's.
  rm -f "$target/demo_client_args.txt" "$target/received_args.txt" "$target/probe_starts.txt"

  # Uninstall: what the installer and the launcher placed, and the folders
  # they leave empty; the player's own files in the folder stay, also in
  # folders the client files and the installer use. Lines of the launcher's
  # record that could reach beyond its own files, or that a bad sequence cut
  # short, remove nothing. Everything but the settings goes; asked, the
  # settings too. The launcher made ~/.config for its settings folder at its
  # first start: that stays, as it would on any desktop.
  mkdir -p "$target/photos" "$target/data/Žemėlapiai" "$target/launcher_assets/fonts"
  local f d own=()
  for f in photos/holiday.jpg thesis.docx data/my_notes.txt data/Žemėlapiai/mano.txt \
           launcher_assets/fonts/mine.ttf world; do
    echo own >"$target/$f"; own+=("$f")
  done
  echo own >"$HOME/.local/share/keep.txt"
  # A link of the player's to a folder outside: what is behind it is not the
  # launcher's folder.
  mkdir -p "$HOME/.local/share/elsewhere"; echo own >"$HOME/.local/share/elsewhere/keep.txt"
  ln -s "$HOME/.local/share/elsewhere" "$target/linked"; own+=(linked)
  { printf '../keep.txt\r\n/%s\r\n./thesis.docx\r\ndata//my_notes.txt\r\nlinked/keep.txt\r\n' "$HOME/.local/share/keep.txt" |
      iconv -f UTF-8 -t UTF-16LE
    printf 'w\0o\0r\0l\0d\0\0\xd8\r\0\n\0'  # "world" and an unpaired surrogate
  } >>"$target/placed_files.txt"
  local sidecar
  for sidecar in .part .part.meta .chunks.part .chunks.part.meta .part.meta.0123456789abcdef.tmp; do
    echo partial >"$target/data/Žemėlapiai/ąžuolynas.txt$sidecar"
  done
  "$target/install.sh" --uninstall >"$work/uninstall.log" 2>&1
  check "uninstall failed: $(cat "$work/uninstall.log")" test $? -eq 0
  local kept; kept="$(for f in "${own[@]}"; do d="./$f"; while [[ "$d" != . ]]; do echo "$d"; d="$(dirname "$d")"; done; done |
    LC_ALL=C sort -u)"
  check "uninstall did not leave exactly the player's files: $(listing "$target" | tr '\n' ' ')" \
    test "$(listing "$target" 2>/dev/null)" == "$kept"
  check "uninstall followed a record line out of its folder" \
    test -f "$HOME/.local/share/keep.txt" -a -f "$HOME/.local/share/elsewhere/keep.txt"
  check "uninstall did not say the player's files stay: $(cat "$work/uninstall.log")" \
    grep -qF "Jūsų failai liko aplanke $target." "$work/uninstall.log"
  rm -rf "$HOME/.local/share/keep.txt" "$HOME/.local/share/elsewhere"
  # The folder is no longer the installer's (its marker went with it).
  "$from/install.sh" >/dev/null 2>&1
  check "install.sh used the folder left with the player's files" test $? -ne 0 -a "$(listing "$target")" == "$kept"
  # With the player's folder gone, the folders the installer made for it are
  # empty again.
  rm -rf "$target"
  rmdir "$HOME/.local/share" "$HOME/.local"
  left() { listing "$HOME" | grep -v -e '^./.config$' -e '^./.config/Varnholt'; }
  check "uninstall left: $(diff <(echo "$before") <(left) | tr '\n' ' ')" test "$(left)" == "$before"
  check "uninstall removed the settings without being asked" test -d "$HOME/.config/Varnholt"
  # Installed, started and removed with nothing of the player's in the folder,
  # with the settings: nothing is left.
  "$from/install.sh" >/dev/null 2>&1
  check "the reinstalled launcher did not download the client files" \
    run_until installed "$work/linux-run2.log" "$target/VarnholtLauncher"
  "$from/install.sh" --uninstall --remove-settings >/dev/null 2>&1
  left() { listing "$HOME" | grep -vx './.config'; }
  check "uninstall --remove-settings left: $(diff <(echo "$before") <(left) | tr '\n' ' ')" test "$(left)" == "$before"

  # A folder of the same name that the installer did not make is never touched.
  mkdir -p "$HOME/.local/share/varnholt"; echo keep >"$HOME/.local/share/varnholt/notes.txt"
  check "install.sh wrote into a folder it did not make" bash -c "! '$from/install.sh' >/dev/null 2>&1"
  check "install.sh --uninstall removed a folder it did not make" \
    bash -c "! '$from/install.sh' --uninstall >/dev/null 2>&1; test -f '$HOME/.local/share/varnholt/notes.txt'"
  export HOME="$real_home"
}

# --- .deb: dpkg into a throw-away root, the wrapper, lintian.
deb() {
  local pkg="$packages/varnholt-launcher_${version}_amd64.deb"
  [[ -f "$pkg" ]] || { problems+=("no $pkg"); return; }
  local fields; fields="$(dpkg-deb -f "$pkg" Package Version Architecture Depends)"
  check "control fields: $fields" grep -q "^Version: $version\$" <<<"$fields"
  check "no dependency on fonts-noto-core and libcurl: $fields" grep -Eq '^Depends:.*fonts-noto-core.*|^Depends:.*libcurl.*fonts-noto' <<<"$fields"
  local r="$work/root"
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
  mkdir -p "$r/opt"  # as base-files makes it on every Debian system
  check "the package owns /opt" bash -c "! dpkg-deb -c '$pkg' | awk '{print \$NF}' | grep -qx './opt/'"
  dpkg --root="$r" --force-depends --log=/dev/null -i "$pkg" >"$work/dpkg.log" 2>&1
  check "dpkg -i failed: $(tail -3 "$work/dpkg.log")" test $? -eq 0
  check "no /usr/bin/varnholt-launcher" test -x "$r/usr/bin/varnholt-launcher"
  check "no /opt/varnholt/VarnholtLauncher" test -x "$r/opt/varnholt/VarnholtLauncher"
  check "system desktop entry does not validate" desktop-file-validate "$r/usr/share/applications/lt.varnholt.Launcher.desktop"

  export HOME="$work/deb-home"
  mkdir -p "$HOME"
  local target="$HOME/.local/share/varnholt"
  check "first start through varnholt-launcher: $(tail -3 "$work/deb-shots.log" 2>/dev/null)" \
    shots "$work/deb-shots" "$r/usr/bin/varnholt-launcher"
  check "the per-user copy was not placed" test -x "$target/VarnholtLauncher"
  check "the per-user copy's fonts are links, not files" test -f "$target/launcher_assets/fonts/NotoSans-Bold.ttf" -a ! -L "$target/launcher_assets/fonts/NotoSans-Bold.ttf"
  check "no per-user menu entry" test -f "$HOME/.local/share/applications/lt.varnholt.Launcher.desktop"

  # The player's copy has updated itself: the next start runs it as it is.
  printf '#!/bin/sh\necho "$@" >"$(dirname "$0")/started_with.txt"\n' >"$target/VarnholtLauncher"
  timeout 60 "$r/usr/bin/varnholt-launcher" --server http://127.0.0.1:1 >/dev/null 2>&1
  check "a second start replaced the player's updated copy" grep -q -- "--server" "$target/started_with.txt"
  # A newer system copy arrives: the next start places it again.
  echo 9.9.9 >"$r/opt/varnholt/varnholt-release"
  check "a newer system copy was not placed: $(tail -3 "$work/deb-shots2.log" 2>/dev/null)" \
    shots "$work/deb-shots2" "$r/usr/bin/varnholt-launcher"
  check "a newer system copy was not placed" cmp -s "$r/opt/varnholt/VarnholtLauncher" "$target/VarnholtLauncher"
  check "the system launcher does not say its version" \
    grep -a -q "varnholt-launcher-version=$version" "$r/opt/varnholt/VarnholtLauncher"
  # The player's copy has updated itself beyond the system copy, and a system
  # copy newer than the one placed last, yet older than the player's, arrives:
  # the player's copy is kept.
  printf '#!/bin/sh\n# varnholt-launcher-version=10.0.0\necho "$@" >"$(dirname "$0")/started_with.txt"\n' \
    >"$target/VarnholtLauncher"
  rm -f "$target/started_with.txt"
  echo 9.9.10 >"$r/opt/varnholt/varnholt-release"
  timeout 60 "$r/usr/bin/varnholt-launcher" --server http://127.0.0.1:1 >/dev/null 2>&1
  check "an older system copy replaced the player's newer one" grep -q -- "--server" "$target/started_with.txt"
  export HOME="$real_home"

  # Removed, it takes its own files and leaves the folders it shares.
  dpkg --root="$r" --force-depends --log=/dev/null -r varnholt-launcher >"$work/dpkg-r.log" 2>&1
  check "dpkg -r failed: $(tail -3 "$work/dpkg-r.log")" test $? -eq 0
  check "dpkg -r removed /opt" test -d "$r/opt"
  check "dpkg -r left /opt/varnholt" test ! -e "$r/opt/varnholt"

  # Lintian: nothing but the tags explained in lintian_allowed.txt.
  local tags
  # lintian leaves a scratch file in TMPDIR: it goes with the test's folder.
  tags="$(TMPDIR="$work" lintian --tag-display-limit 0 "$pkg" 2>&1 | grep -E '^[EW]: ' | awk '{print $3}' | sort -u)"
  local allowed; allowed="$(grep -v '^#' "$here/lintian_allowed.txt" | awk 'NF {print $1}')"
  local t unexplained=()
  for t in $tags; do grep -qx "$t" <<<"$allowed" || unexplained+=("$t"); done
  check "lintian tags without an explanation: ${unexplained[*]}" test ${#unexplained[@]} -eq 0
}

for part in ${4:-windows linux deb}; do
  start=$SECONDS
  case "$part" in
    windows) windows; report windows-installer ;;
    linux) linux; report linux-install-sh ;;
    deb) deb; report debian-package ;;
  esac
  echo "  ($part: $((SECONDS - start)) s)"
done
exit $((failures > 0))
