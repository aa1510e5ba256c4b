#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a
# gnome-keyring-daemon with a fresh login keyring, unlocked with a throwaway password.
set -eu
exec dbus-run-session -- sh -c '
  printf "quorlin-test" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$@"' sh "$@"
