#!/usr/bin/env bash
# Runs one test in a fresh, empty HOME with its XDG folders inside it.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_DOCUMENTS_DIR="$HOME/Documents"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_DOCUMENTS_DIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset HF_TOKEN
# The developer's own session bus stays out of reach, so that no secret a test stores
# lands in their login keyring (the test that needs a Secret Service starts its own).
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
# The peers are loopback servers: a proxy from the environment must not stand between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
# No test reaches past loopback: peers default to a closed local port (a
# refused connection, at once), and tests that need one start their own.
export QUORLIN_API_BASE_URL="http://127.0.0.1:9"
export HF_ENDPOINT="http://127.0.0.1:9"
"$@"
