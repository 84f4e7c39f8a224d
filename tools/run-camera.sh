#!/usr/bin/env bash
# Builds pelmora_camera and runs it on the board simulator from a run folder
# laid out as the program's relative paths expect:
#   run/bin/pelmora_camera   (working directory)
#   run/test_data/           zq_config.json (written by the program), 1080P_test.h264
#   run/model_zoom/          the simulated DLU's model files
#   run/board/               the simulated board (sysroot and board description)
#   run/www/                 the web server's generated configuration and logs
# Beside the camera it runs lighttpd with the page (web/) and hitcounter;
# stopping this script (Ctrl-C) stops both.
# Settings: BUILD_DIR (build), RUN_DIR (run), PELMORA_RTSP_PORT (554),
# PELMORA_WS_PORT (4567), PELMORA_HTTP_PORT (8080), PELMORA_LOG_FILE,
# PELMORA_LOG_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

build=${BUILD_DIR:-build}
run=${RUN_DIR:-run}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target pelmora_camera model_zoom hitcounter scene_clip

mkdir -p "$run/bin" "$run/test_data" "$run/model_zoom"
run=$(cd "$run" && pwd)
cp "$build/main/src/pelmora_camera" "$build/hitcounter/hitcounter" "$run/bin/"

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

rtsp_port=${PELMORA_RTSP_PORT:-554}
ws_port=${PELMORA_WS_PORT:-4567}
http_port=${PELMORA_HTTP_PORT:-8080}
address=$(hostname -I 2>/dev/null | awk '{print $1}')
address=${address:-127.0.0.1}
# The page asks for the WebSocket on its own host, port 4567 unless told otherwise.
page_query=""
[ "$ws_port" = 4567 ] || page_query="?ws_port=$ws_port"

# Both run in the background; whichever ends (or Ctrl-C) ends the other.
camera_pid=""
web_pid=""
stop_all() {
  trap - INT TERM EXIT
  for pid in $camera_pid $web_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all INT TERM EXIT

PELMORA_HITCOUNTER="$run/bin/hitcounter" PELMORA_HTTP_PORT="$http_port" \
  tools/web-server.sh "$run/www" &
web_pid=$!
(cd "$run/bin" && exec ./pelmora_camera) &
camera_pid=$!

echo
echo "pelmora_camera on the board simulator (Ctrl-C stops it and the web server)"
echo "  page:      http://$address:$http_port/$page_query"
echo "  RTSP:      rtsp://$address:$rtsp_port/stream_chn0.h264  (one stream per encoder channel, stream_chn<N>.h264)"
echo "  WebSocket: ws://$address:$ws_port/"
echo "  local:     http://127.0.0.1:$http_port/$page_query  (browsers decode the live view only on a secure origin such as this one)"
echo
wait -n "$camera_pid" "$web_pid" || true
