#!/usr/bin/env bash
# Writes the web server's configuration from tools/www/lighttpd.conf.in into a
# state folder and runs Debian's lighttpd on it in the foreground (exec, so the
# caller's signal reaches lighttpd, which stops its FastCGI programs too).
#   web-server.sh STATE_DIR [--check]
# Settings: PELMORA_HTTP_PORT (8080), PELMORA_HTTP_BIND (0.0.0.0),
# PELMORA_WS_PORT (4567, the camera's WebSocket behind /ws),
# PELMORA_WEB_ROOT (web/), PELMORA_HITCOUNTER (build/hitcounter/hitcounter),
# PELMORA_DUMP_FILES (build/tools/dump_files/dump_files),
# PELMORA_DUMP_DIR (/tmp, where the camera writes its frame dumps),
# PELMORA_HTTPS (0), PELMORA_TLS_CERT and PELMORA_TLS_KEY (unset: a
# certificate made here on first use and kept), PELMORA_AUTH_FILE (unset: no
# login).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

state=${1:?usage: web-server.sh STATE_DIR [--check]}
mkdir -p "$state"
state=$(cd "$state" && pwd)

port=${PELMORA_HTTP_PORT:-8080}
ws_port=${PELMORA_WS_PORT:-4567}
bind=${PELMORA_HTTP_BIND:-0.0.0.0}
web_root=${PELMORA_WEB_ROOT:-$root/web}
hitcounter=${PELMORA_HITCOUNTER:-$root/build/hitcounter/hitcounter}
dump_files=${PELMORA_DUMP_FILES:-$root/build/tools/dump_files/dump_files}
dump_dir=${PELMORA_DUMP_DIR:-/tmp}
https=${PELMORA_HTTPS:-0}
auth_file=${PELMORA_AUTH_FILE:-}

fail() {
  echo "$*" >&2
  exit 2
}

for p in "$port" "$ws_port"; do
  if ! [[ $p =~ ^[0-9]{1,5}$ ]] || [ "$p" -lt 1 ] || [ "$p" -gt 65535 ]; then
    fail "$p is not a port (PELMORA_HTTP_PORT, PELMORA_WS_PORT)"
  fi
done
case $https in 0|1) ;; *) fail "PELMORA_HTTPS=$https: use 0 or 1" ;; esac
for p in "$web_root" "$dump_dir"; do
  [ -d "$p" ] || fail "$p is not a folder"
done
for p in "$hitcounter" "$dump_files"; do
  [ -x "$p" ] || fail "$p is not built"
done
web_root=$(realpath "$web_root")
dump_dir=$(realpath "$dump_dir")
hitcounter=$(realpath "$hitcounter")
dump_files=$(realpath "$dump_files")
command -v lighttpd >/dev/null 2>&1 || PATH=$PATH:/usr/sbin
command -v lighttpd >/dev/null 2>&1 || fail "lighttpd is not installed (tools/install-deps.sh)"

# What the server may touch once it is no longer root: its sockets and upload
# files, and the copy of the credentials it reads on every request.
server_dir=$state/server
mkdir -p "$server_dir"
chmod 700 "$server_dir"

# Started as root, lighttpd gives root up after binding its port, provided the
# unprivileged user can reach what it serves; otherwise it says why it keeps it.
username_line=""
owner=$(id -u)
if [ "$owner" -eq 0 ]; then
  server_user=www-data
  id "$server_user" >/dev/null 2>&1 || server_user=nobody
  chown "$server_user:" "$server_dir"
  unreachable=""
  reach() { # test-flag path: whether the server's user passes the test
    runuser -u "$server_user" -- test "$1" "$2" 2>/dev/null || unreachable=${unreachable:-$2}
  }
  reach -r "$web_root/index.html"
  reach -x "$hitcounter"
  reach -x "$dump_files"
  reach -x "$dump_dir"
  reach -w "$server_dir"
  if [ -z "$unreachable" ]; then
    username_line="server.username = \"$server_user\"
server.groupname = \"$(id -gn "$server_user")\""
  else
    chown root: "$server_dir"
    echo "web server: keeps running as root, since $server_user cannot reach $unreachable" >&2
  fi
fi

# https: the named certificate and key, or one made here once and kept.
https_conf=""
if [ "$https" = 1 ]; then
  cert=${PELMORA_TLS_CERT:-}
  key=${PELMORA_TLS_KEY:-}
  if [ -n "$cert" ] || [ -n "$key" ]; then
    [ -n "$cert" ] && [ -n "$key" ] || fail "PELMORA_TLS_CERT and PELMORA_TLS_KEY go together"
    [ -r "$cert" ] || fail "PELMORA_TLS_CERT=$cert cannot be read"
    [ -r "$key" ] || fail "PELMORA_TLS_KEY=$key cannot be read"
    cert=$(cd "$(dirname "$cert")" && pwd)/$(basename "$cert")
    key=$(cd "$(dirname "$key")" && pwd)/$(basename "$key")
  else
    cert=$state/tls-cert.pem
    key=$state/tls-key.pem
    if [ ! -s "$cert" ] || [ ! -s "$key" ]; then
      command -v openssl >/dev/null 2>&1 || fail "openssl is not installed (tools/install-deps.sh)"
      names="DNS:localhost,IP:127.0.0.1,IP:::1"
      host=$(hostname 2>/dev/null || true)
      [[ $host =~ ^[A-Za-z0-9.-]+$ ]] && names="$names,DNS:$host"
      for a in $(hostname -I 2>/dev/null || true); do
        [[ $a =~ ^[0-9A-Fa-f.:]+$ ]] && names="$names,IP:$a"
      done
      (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
        -subj "/CN=pelmora camera" -addext "subjectAltName=$names" \
        -keyout "$key.part" -out "$cert.part" 2>"$state/openssl.log") ||
        fail "openssl could not make a certificate: $(cat "$state/openssl.log")"
      rm -f "$state/openssl.log"
      chmod 600 "$key.part"
      chmod 644 "$cert.part"
      mv "$key.part" "$key"
      mv "$cert.part" "$cert"
      echo "web server: made the certificate $cert (its key $key is kept private)"
    fi
  fi
  https_conf="server.modules += ( \"mod_openssl\" )
ssl.engine  = \"enable\"
ssl.pemfile = \"$cert\"
ssl.privkey = \"$key\""
fi

# The login: lighttpd reads its credentials on every request, after giving up
# root, so it reads a private copy that its own user owns. Digest keeps the
# password off plain http; basic is offered only over https.
auth_conf=""
if [ -n "$auth_file" ]; then
  [ -f "$auth_file" ] && [ -r "$auth_file" ] || fail "PELMORA_AUTH_FILE=$auth_file cannot be read"
  case $(stat -c %a "$auth_file") in
    ?00) ;;
    *) fail "credentials file $auth_file may be read or changed by other users; make it private (chmod 600)" ;;
  esac
  copy=$server_dir/credentials
  (umask 077 && cp "$auth_file" "$copy.part")
  [ -z "$username_line" ] || chown "$server_user:" "$copy.part"
  mv "$copy.part" "$copy"
  method=digest
  [ "$https" = 1 ] && method=basic
  auth_conf="auth.backend = \"plain\"
auth.backend.plain.userfile = \"$copy\"
\$HTTP[\"url\"] !~ \"^/onvif/\" {
  auth.require = ( \"\" => ( \"method\" => \"$method\", \"realm\" => \"pelmora camera\", \"require\" => \"valid-user\" ) )
}"
else
  rm -f "$server_dir/credentials"
fi

# Values go into quoted strings of the configuration: refuse what would end them.
for v in "$state" "$bind" "$web_root" "$hitcounter" "$dump_files" "$dump_dir" "${cert:-}" "${key:-}" "${copy:-}"; do
  case $v in *'"'*|*'\'*|*'|'*|*'&'*|*'$'*|*$'\n'*) fail "unusable path or address: $v" ;; esac
done

printf '%s\n' "$https_conf" > "$state/https.conf"
printf '%s\n' "$auth_conf" > "$state/auth.conf"
{
  sed -e "s|@STATE_DIR@|$state|g" -e "s|@SERVER_DIR@|$server_dir|g" -e "s|@BIND@|$bind|g" \
      -e "s|@PORT@|$port|g" -e "s|@WS_PORT@|$ws_port|g" -e "s|@WEB_ROOT@|$web_root|g" \
      -e "s|@HITCOUNTER@|$hitcounter|g" -e "s|@DUMP_FILES@|$dump_files|g" \
      -e "s|@DUMP_DIR@|$dump_dir|g" -e "s|@DUMP_OWNER@|$owner|g" \
      "$here/www/lighttpd.conf.in"
  [ -z "$username_line" ] || printf '%s\n' "$username_line"
} > "$state/lighttpd.conf.part"
mv "$state/lighttpd.conf.part" "$state/lighttpd.conf"

if [ "${2:-}" = --check ]; then
  exec lighttpd -tt -f "$state/lighttpd.conf"
fi
exec lighttpd -D -f "$state/lighttpd.conf"
