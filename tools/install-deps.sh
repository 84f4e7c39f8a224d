#!/usr/bin/env bash
# Installs what the project needs on Debian 12 when it is missing: build tools,
# libraries, the real peers the tests talk to (ffmpeg, cgi-fcgi, GStreamer
# plugins, lighttpd, chromium) and the npm packages of the JavaScript test
# clients.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake make pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev libfcgi-dev libfcgi-bin libssl-dev libxml2-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  libfreetype-dev fonts-dejavu-core
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-tools
  nodejs npm
  lighttpd lighttpd-mod-openssl openssl chromium
)

missing=()
for p in "${packages[@]}"; do
  # npm ships inside nodejs on some Node.js builds; a working npm command is enough.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# JavaScript test clients (real WebSocket peers; the browser driver), installed
# again when their package list changed.
for dir in tests/js tests/web; do
  [ -f "$dir/package.json" ] || continue
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --silent)
  fi
done
