#!/usr/bin/env bash
# Keeps the product up from a run folder that tools/run-camera.sh prepared, as
# a board's init would: the camera (RUN_DIR/bin/pelmora_camera, working
# directory RUN_DIR/bin) and lighttpd (tools/web-server.sh on RUN_DIR/www,
# with RUN_DIR/bin's hitcounter and dump_files). When either ends by itself it
# says how (exit status or signal) and is started again after a backoff that
# doubles from 1 s up to 30 s; the other keeps running. After
# PELMORA_RESTART_LIMIT (5) ends in a row, each within a minute of its start,
# it is left down. SIGINT (Ctrl-C), SIGTERM or SIGHUP stop both and end this
# script.
#   supervise.sh RUN_DIR
# Settings: those of the camera and of tools/web-server.sh, PELMORA_RESTART_LIMIT.
set -uo pipefail
cd "$(dirname "$0")/.."

run=$(cd "${1:?usage: supervise.sh RUN_DIR}" && pwd)
limit=${PELMORA_RESTART_LIMIT:-5}
[[ $limit =~ ^[0-9]{1,4}$ ]] || { echo "PELMORA_RESTART_LIMIT=$limit is not a count" >&2; exit 2; }
[ -x "$run/bin/pelmora_camera" ] || { echo "$run/bin/pelmora_camera is missing (tools/run-camera.sh)" >&2; exit 2; }

# The camera runs in run/bin: paths it is given must not depend on where this started.
for name in PELMORA_AUTH_FILE PELMORA_TLS_CERT PELMORA_TLS_KEY PELMORA_LOG_FILE; do
  value=${!name:-}
  if [ -n "$value" ] && [ "${value#/}" = "$value" ]; then export "$name=$PWD/$value"; fi
done
export PELMORA_HITCOUNTER="$run/bin/hitcounter" PELMORA_DUMP_FILES="$run/bin/dump_files"

# A configuration the web server refuses (a port, a readable credentials file)
# would only fail again on every restart: say so once and stop.
tools/web-server.sh "$run/www" --check || exit 2

declare -A pid=() started=() failures=() timer=()
stopping=""

describe() { # wait status -> how a process ended
  if [ "$1" -gt 128 ]; then
    echo "was killed by signal $(($1 - 128)) (SIG$(kill -l $(($1 - 128)) 2>/dev/null || echo '?'))"
  else
    echo "exited with status $1"
  fi
}

# Each in a process group of its own (setsid keeps the pid), so that what it
# started (lighttpd's FastCGI programs) ends with it even when it is killed.
start() {
  case $1 in
    camera) (cd "$run/bin" && exec setsid ./pelmora_camera) & ;;
    web) setsid tools/web-server.sh "$run/www" & ;;
  esac
  pid[$1]=$!
  started[$1]=$SECONDS
}

stop_all() {
  stopping=1
  trap - INT TERM HUP EXIT
  local p
  for p in "${pid[@]}" "${timer[@]}"; do kill -TERM "$p" 2>/dev/null; done
  # Bounded: what has not ended after 15 s is killed.
  local end=$((SECONDS + 15))
  for p in "${pid[@]}"; do
    while kill -0 "$p" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null
  done
  wait 2>/dev/null
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP
trap 'stop_all' EXIT

start web
start camera

scheme=http
[ "${PELMORA_HTTPS:-0}" = 1 ] && scheme=https
rtsp_port=${PELMORA_RTSP_PORT:-554}
ws_port=${PELMORA_WS_PORT:-4567}
http_port=${PELMORA_HTTP_PORT:-8080}
address=$(hostname -I 2>/dev/null | awk '{print $1}')
address=${address:-127.0.0.1}
echo
echo "pelmora_camera on the board simulator (Ctrl-C stops it and the web server)"
echo "  page:      $scheme://$address:$http_port/  (its channel: ${scheme/http/ws}://$address:$http_port/ws)"
echo "  RTSP:      rtsp://$address:$rtsp_port/stream_chn0.h264  (one stream per encoder channel, stream_chn<N>.h264)"
echo "  ONVIF:     $scheme://$address:$http_port/onvif/device_service  (WS-Discovery $([ "${PELMORA_ONVIF_DISCOVERY:-0}" = 1 ] && echo on || echo off))"
if [ -n "${PELMORA_AUTH_FILE:-}" ]; then
  echo "  WebSocket: ws://127.0.0.1:$ws_port/  (loopback only while a login is required)"
  echo "  login:     the users of $PELMORA_AUTH_FILE"
else
  echo "  WebSocket: ws://$address:$ws_port/"
  echo "  open:      anyone on this network can watch and control the camera; set PELMORA_AUTH_FILE to a private file of user:password lines to require a login"
fi
echo

# Sets ended and status for the next process that ended. bash's wait -n does
# not report a child that a command substitution's wait reaped meanwhile, so
# those already gone are looked for first.
next_end() {
  local p
  for p in "${pid[@]}" "${timer[@]}"; do
    if ! kill -0 "$p" 2>/dev/null; then
      ended=$p
      wait "$p"
      status=$?
      return
    fi
  done
  wait -n -p ended
  status=$?
}

while :; do
  ended=""
  next_end
  [ -z "$stopping" ] || break
  [ -n "$ended" ] || continue
  for name in camera web; do
    if [ "${timer[$name]:-}" = "$ended" ]; then
      unset "timer[$name]"
      echo "supervise: starting the $name again"
      start "$name"
    elif [ "${pid[$name]:-}" = "$ended" ]; then
      unset "pid[$name]"
      kill -KILL -- "-$ended" 2>/dev/null
      what=$([ $name = camera ] && echo pelmora_camera || echo "the web server")
      # A run of a minute or more was a good one: the count starts again.
      if [ $((SECONDS - started[$name])) -ge 60 ]; then failures[$name]=0; fi
      failures[$name]=$((${failures[$name]:-0} + 1))
      if [ "${failures[$name]}" -gt "$limit" ]; then
        echo "supervise: $what $(describe "$status"); it ended ${failures[$name]} times in a row, so it is left down (Ctrl-C stops the rest)"
        continue
      fi
      backoff=$((1 << (failures[$name] - 1)))
      [ $backoff -le 30 ] || backoff=30
      echo "supervise: $what $(describe "$status"); starting it again in $backoff s"
      sleep "$backoff" &
      timer[$name]=$!
    fi
  done
  # Nothing left to wait for: both are down for good.
  [ ${#pid[@]} -gt 0 ] || [ ${#timer[@]} -gt 0 ] || { echo "supervise: nothing is running any more"; exit 1; }
done
