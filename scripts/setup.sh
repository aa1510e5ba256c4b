#!/usr/bin/env bash
# Installs every Debian package that Quorlin's build, the application and its
# tests need. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # Qt 6 and the QML modules the views import (a missing module fails at run time)
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-tools-dev qt6-httpserver-dev qt6-websockets-dev qt6-qpa-plugins
  # PDF page counts and thumbnails of staged documents
  qt6-pdf-dev libqt6pdf6
  libqt6sql6-sqlite libgl-dev libxkbcommon-dev
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-dialogs qml6-module-qtqml-workerscript qml6-module-qt-labs-settings
  qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-shapes qml6-module-qttest
  # storage, network, parsing
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libpcre2-dev libutf8proc-dev libstb-dev libssl-dev
  # Markdown of the chat's replies
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  # keychain (Secret Service) and the daemon its test starts
  libsecret-1-dev gnome-keyring dbus dbus-x11
  # numerics
  libopenblas-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 python3-numpy python3-sentencepiece
  # the reference Jinja renderer the chat-template tests compare with
  python3-jinja2
  # libFuzzer for the safetensors parser
  clang-14 libclang-rt-14-dev
  # the code format CI checks (scripts/check-format.sh)
  clang-format
  # fonts of the design
  fonts-inter fonts-jetbrains-mono fonts-noto-color-emoji fonts-materialdesignicons-webfont
  fontconfig
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machines' Node.js may not be Debian's: take Debian's only where none is present.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
