#!/usr/bin/env bash
# Writes the web server's configuration from tools/www/lighttpd.conf.in into a
# state folder and runs Debian's lighttpd on it in the foreground (exec, so the
# caller's signal reaches lighttpd, which stops its hitcounter too).
#   web-server.sh STATE_DIR [--check]
# Settings: PELMORA_HTTP_PORT (8080), PELMORA_HTTP_BIND (0.0.0.0),
# PELMORA_WEB_ROOT (web/), PELMORA_HITCOUNTER (build/hitcounter/hitcounter),
# PELMORA_DUMP_DIR (/tmp, where the camera writes its frame dumps).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

state=${1:?usage: web-server.sh STATE_DIR [--check]}
mkdir -p "$state"
state=$(cd "$state" && pwd)

port=${PELMORA_HTTP_PORT:-8080}
bind=${PELMORA_HTTP_BIND:-0.0.0.0}
web_root=${PELMORA_WEB_ROOT:-$root/web}
hitcounter=${PELMORA_HITCOUNTER:-$root/build/hitcounter/hitcounter}
dump_dir=${PELMORA_DUMP_DIR:-/tmp}

if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "PELMORA_HTTP_PORT=$port is not a port" >&2
  exit 2
fi
for p in "$web_root" "$dump_dir"; do
  [ -d "$p" ] || { echo "$p is not a folder" >&2; exit 2; }
done
[ -x "$hitcounter" ] || { echo "$hitcounter is not built" >&2; exit 2; }
# Values go into quoted strings of the configuration: refuse what would end them.
for v in "$state" "$bind" "$web_root" "$hitcounter" "$dump_dir"; do
  case $v in *'"'*|*'\'*|*'|'*|*'&'*|*$'\n'*) echo "unusable path or address: $v" >&2; exit 2 ;; esac
done
command -v lighttpd >/dev/null 2>&1 || PATH=$PATH:/usr/sbin
command -v lighttpd >/dev/null 2>&1 || { echo "lighttpd is not installed (tools/install-deps.sh)" >&2; exit 2; }

sed -e "s|@STATE_DIR@|$state|g" -e "s|@BIND@|$bind|g" -e "s|@PORT@|$port|g" \
    -e "s|@WEB_ROOT@|$web_root|g" -e "s|@HITCOUNTER@|$hitcounter|g" -e "s|@DUMP_DIR@|$dump_dir|g" \
    "$here/www/lighttpd.conf.in" > "$state/lighttpd.conf.part"
mv "$state/lighttpd.conf.part" "$state/lighttpd.conf"

if [ "${2:-}" = --check ]; then
  exec lighttpd -tt -f "$state/lighttpd.conf"
fi
exec lighttpd -D -f "$state/lighttpd.conf"
