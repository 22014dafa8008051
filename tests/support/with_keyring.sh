#!/bin/sh
# Starts an unlocked keyring daemon on the current session bus (a fresh HOME
# keeps the user's own keyrings out of it), then runs the given command with
# VARNHOLT_EXPECT_SECRET_SERVICE=1 and the daemon's process id in
# VARNHOLT_KEYRING_PID (the suites stop and resume it to play a hung daemon).
set -e
home="$(mktemp -d)"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/keyrings" && chmod 700 "$XDG_RUNTIME_DIR"
# A login keyring with a password becomes the default collection, unlocked.
eval "$(printf 'varnholt-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
# The daemon takes its bus name shortly after it detaches.
pid=""
for _ in $(seq 100); do
  pid="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
         awk '{print $2}')" || true
  [ -n "$pid" ] && break
  sleep 0.1
done
export VARNHOLT_EXPECT_SECRET_SERVICE=1 VARNHOLT_KEYRING_PID="$pid"
status=0
"$@" || status=$?
rm -rf "$home"
exit $status
