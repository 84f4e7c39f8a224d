#!/usr/bin/env bash
# Soak: the camera serving its stream (set up as tools/run-camera.sh does, in
# its own run folder and on its own ports) while, for SOAK_SECONDS, clients
# connect, play, stall, vanish, send garbage and requests in orders the engine
# does not expect, a page reconnects every few seconds, and floods of idle RTSP
# connections, idle pages and dump requests come and go. Prints the camera's
# threads, descriptors and memory before and after, the longest gap of a
# well-behaved client and the dump files left; fails when they grow or the gap
# passes one second. Only loopback is used.
#   SOAK_SECONDS     length of the chaos (default 600)
#   SOAK_WORKERS     misbehaving RTSP clients at once (default 8)
#   SOAK_MIX         what they do, drawn at random (default play,vanish,stall,garbage,sequence)
#   SOAK_GARBAGE     which garbage, indexes into the list in soak/soak.js (default all)
#   SOAK_SEQUENCES   which request sequences, names from the table in soak/soak.js (default all)
#   SOAK_FLOODS      floods taken in turn (default rtsp,ws,dumps; empty for none)
#   SOAK_FLOOD_SIZE  connections a flood holds for 3 s (default 200)
#   SOAK_DUMPS       dump requests of a dump flood (default 20)
#   SOAK_SOLUTION    box (default) or ipc: a page first starts the IPC camera, which writes the dumps
#   SOAK_SERVER      camera (default) or file: tools/rtsp_file_server on a clip
#   PELMORA_RTSP_PORT, PELMORA_WS_PORT, PELMORA_HTTP_PORT   ports (default 23554, 23567, 23580)
#   RUN_DIR, BUILD_DIR                   as for tools/run-camera.sh (default run-soak, build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${SOAK_SECONDS:-600}
workers=${SOAK_WORKERS:-8}
mix=${SOAK_MIX:-play,vanish,stall,garbage,sequence}
floods=${SOAK_FLOODS-rtsp,ws,dumps}
flood_size=${SOAK_FLOOD_SIZE:-200}
dumps=${SOAK_DUMPS:-20}
solution=${SOAK_SOLUTION:-box}
garbage=${SOAK_GARBAGE:-}
sequences=${SOAK_SEQUENCES:-}
server=${SOAK_SERVER:-camera}
rtsp_port=${PELMORA_RTSP_PORT:-23554}
ws_port=${PELMORA_WS_PORT:-23567}
http_port=${PELMORA_HTTP_PORT:-23580}
run=${RUN_DIR:-run-soak}
build=${BUILD_DIR:-build}
mkdir -p "$run"
log="$(cd "$run" && pwd)/soak-server.log"

pid=""
stop_server() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    local kids
    kids=$(pgrep -P "$pid" 2>/dev/null || true)
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    for p in "$pid" $kids; do kill -KILL "$p" 2>/dev/null || true; done
  fi
}
trap stop_server EXIT

if [ "$server" = file ]; then
  cmake --build "$build" -j 6 --target rtsp_file_server scene_clip >/dev/null
  clip="$run/soak_clip.h264"
  [ -s "$clip" ] || "$build/tools/scene_clip/scene_clip" "$clip" --frames 300 --width 1280 --height 720 --fps 30
  "$build/tools/rtsp_file_server/rtsp_file_server" "$clip" --port "$rtsp_port" --fps 30 --name stream_chn0.h264 \
    >"$log" 2>&1 &
  pid=$!
  ws_url=""
else
  RUN_DIR="$run" BUILD_DIR="$build" PELMORA_RTSP_PORT="$rtsp_port" PELMORA_WS_PORT="$ws_port" \
    PELMORA_HTTP_PORT="$http_port" tools/run-camera.sh >"$log" 2>&1 &
  pid=$!  # stopping the run command stops the camera and its web server
  ws_url="ws://127.0.0.1:$ws_port/"
fi

# The process whose threads, descriptors and memory are measured: the server
# itself, or the camera that the run command started.
measured() {
  local exe
  for p in "$pid" $(pgrep -P "$pid" 2>/dev/null); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null || true)
    case "${exe##*/}" in pelmora_camera | rtsp_file_server) echo "$p"; return ;; esac
  done
}

# Up once the stream can be described (the camera builds first).
url="rtsp://127.0.0.1:$rtsp_port/stream_chn0.h264"
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || { echo "soak: the server ended:"; tail -30 "$log"; exit 2; }
  if [ -n "$(measured)" ] &&
     ffprobe -v quiet -rtsp_transport tcp -timeout 2000000 -show_entries stream=codec_name -of csv=p=0 "$url" \
       2>/dev/null | grep -q h264; then
    break
  fi
  sleep 1
done

node tools/soak/soak.js --pid "$(measured)" --rtsp "$url" --ws "${ws_url:-none}" --seconds "$seconds" \
  --workers "$workers" --mix "$mix" ${garbage:+--garbage "$garbage"} ${sequences:+--sequences "$sequences"} --floods "$floods" --flood-size "$flood_size" \
  --dumps "$dumps" --dump-dir /tmp --solution "$solution" --report "$run/soak-report.json"
