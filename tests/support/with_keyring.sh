#!/bin/sh
# Starts an unlocked keyring daemon on the current session bus (a fresh HOME
# keeps the user's own keyrings out of it), then runs the given command with
# VARNHOLT_EXPECT_SECRET_SERVICE=1.
set -e
home="$(mktemp -d)"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/keyrings" && chmod 700 "$XDG_RUNTIME_DIR"
# A login keyring with a password becomes the default collection, unlocked.
eval "$(printf 'varnholt-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export VARNHOLT_EXPECT_SECRET_SERVICE=1
status=0
"$@" || status=$?
rm -rf "$home"
exit $status
