#!/usr/bin/env bash
# Builds pelmora_camera and runs it on the board simulator from a run folder
# laid out as the program's relative paths expect:
#   run/bin/pelmora_camera   (working directory; hitcounter, dump_files beside it)
#   run/test_data/           zq_config.json (written by the program), 1080P_test.h264
#   run/model_zoom/          the simulated DLU's model files
#   run/board/               the simulated board (sysroot and board description)
#   run/www/                 the web server's generated configuration, state and certificate
# Beside the camera it runs lighttpd with the page (web/), hitcounter and the
# dump files; tools/supervise.sh keeps both up (a camera that dies is started
# again) and stopping this script (Ctrl-C) stops both.
# Settings: BUILD_DIR (build), RUN_DIR (run), PELMORA_RTSP_PORT (554),
# PELMORA_WS_PORT (4567), PELMORA_HTTP_PORT (8080), PELMORA_HTTPS,
# PELMORA_TLS_CERT, PELMORA_TLS_KEY, PELMORA_AUTH_FILE, PELMORA_LOG_FILE,
# PELMORA_LOG_LEVEL, PELMORA_RESTART_LIMIT, PELMORA_ONVIF_DISCOVERY (1) (see
# README, Settings).
set -euo pipefail
# Files named relative to where the command was typed.
for name in PELMORA_AUTH_FILE PELMORA_TLS_CERT PELMORA_TLS_KEY PELMORA_LOG_FILE; do
  value=${!name:-}
  if [ -n "$value" ] && [ "${value#/}" = "$value" ]; then export "$name=$PWD/$value"; fi
done
cd "$(dirname "$0")/.."

tools/install-deps.sh

build=${BUILD_DIR:-build}
run=${RUN_DIR:-run}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target pelmora_camera model_zoom hitcounter dump_files scene_clip

mkdir -p "$run/bin" "$run/test_data" "$run/model_zoom"
run=$(cd "$run" && pwd)
cp "$build/main/src/pelmora_camera" "$build/hitcounter/hitcounter" "$build/tools/dump_files/dump_files" "$run/bin/"

# The video box decodes this file in a loop: the simulated sensors' scene, so
# that the simulated DLU finds its markers. Made again only when the tool that
# draws it is newer.
clip="$run/test_data/1080P_test.h264"
scene_clip="$build/tools/scene_clip/scene_clip"
if [ ! -s "$clip" ] || [ "$clip" -ot "$scene_clip" ]; then
  echo "making $clip"
  "$scene_clip" "$clip" --frames 300 --width 1920 --height 1080 --fps 30
fi

cp "$build/model_zoom/"* "$run/model_zoom/"

# A fresh copy each run: the program writes the sensor clock files of the board.
rm -rf "$run/board"
cp -r tools/board/default "$run/board"
export ZQ_SIM_SYSROOT="$run/board"
export ZQ_SIM_BOARD="$run/board/board.txt"

# The product announces itself to recorders; the program alone (as the tests
# start it) stays off the network's discovery group.
export PELMORA_ONVIF_DISCOVERY=${PELMORA_ONVIF_DISCOVERY:-1}
exec tools/supervise.sh "$run"
