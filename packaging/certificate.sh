#!/bin/sh
# The TLS certificate of the kestrova transport service.
#
#   certificate path     [<config>]  print the PEM file the service loads
#   certificate check    [<config>]  fail, saying what is missing, when that
#                                    file is absent or unreadable (the unit's
#                                    ExecStartPre)
#   certificate generate [<config>]  make a self-signed one when it is absent
#                                    (package installation); an existing file
#                                    is never touched
#
# The path is the configuration's https-certificate (default
# /etc/ssl/kestrova.pem); <config> defaults to /etc/kestrova/transport.conf.
# DPKG_ROOT, when set, is the root of the system being configured; the paths
# in the configuration are inside it.

set -eu

ROOT=${DPKG_ROOT:-}
ROOT=${ROOT%/}
DEFAULT=/etc/ssl/kestrova.pem

usage() {
  echo "usage: $0 path|check|generate [<config>]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
action=$1
config=${2:-/etc/kestrova/transport.conf}

# The https-certificate value of the configuration: a TOML basic or literal
# string on a line of its own; the key matches without regard to case, as
# the service reads it when no exact match exists.
configured_path() {
  [ -r "$ROOT$config" ] || { echo "$DEFAULT"; return; }
  value=$(sed -n -E \
    -e "s/^[[:space:]]*\"?[Hh][Tt][Tt][Pp][Ss]-[Cc][Ee][Rr][Tt][Ii][Ff][Ii][Cc][Aa][Tt][Ee]\"?[[:space:]]*=[[:space:]]*\"([^\"]*)\".*/\\1/p" \
    -e "s/^[[:space:]]*\"?[Hh][Tt][Tt][Pp][Ss]-[Cc][Ee][Rr][Tt][Ii][Ff][Ii][Cc][Aa][Tt][Ee]\"?[[:space:]]*=[[:space:]]*'([^']*)'.*/\\1/p" \
    "$ROOT$config" | head -n 1)
  echo "${value:-$DEFAULT}"
}

cert=$(configured_path)

case $action in
  path)
    echo "$cert"
    ;;
  check)
    if [ ! -e "$ROOT$cert" ]; then
      echo "kestrova-transport: no TLS certificate: $cert does not exist." \
        "Put the certificate chain and its private key there (one PEM file)," \
        "or name another file with https-certificate in $config." >&2
      exit 1
    fi
    if [ ! -r "$ROOT$cert" ] || [ ! -s "$ROOT$cert" ]; then
      echo "kestrova-transport: no TLS certificate: $cert is empty or" \
        "unreadable." >&2
      exit 1
    fi
    ;;
  generate)
    [ ! -e "$ROOT$cert" ] || exit 0
    command -v openssl >/dev/null 2>&1 || {
      echo "kestrova-transport: openssl is missing: no certificate made at $cert" >&2
      exit 1
    }
    host=$(hostname -f 2>/dev/null || hostname 2>/dev/null || echo kestrova-transport)
    short=$(hostname 2>/dev/null || echo "$host")
    san="DNS:$host"
    [ "$short" = "$host" ] || san="$san,DNS:$short"
    if [ -z "$ROOT" ]; then
      for ip in $(hostname -I 2>/dev/null); do san="$san,IP:$ip"; done
    fi
    dir=$(dirname "$ROOT$cert")
    mkdir -p "$dir"
    umask 077
    tmp=$(mktemp "$dir/.kestrova-pem.XXXXXX")
    trap 'rm -f "$tmp" "$tmp.key" "$tmp.crt"' EXIT
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
      -nodes -days 3650 -subj "/CN=$host" -addext "subjectAltName=$san" \
      -keyout "$tmp.key" -out "$tmp.crt" 2>/dev/null
    cat "$tmp.crt" "$tmp.key" >"$tmp"
    chmod 600 "$tmp"
    chown 0:0 "$tmp" 2>/dev/null || true
    mv -f "$tmp" "$ROOT$cert"
    echo "kestrova-transport: made a self-signed certificate for $host at $cert;" \
      "replace it with one your conductor trusts."
    ;;
  *)
    usage
    ;;
esac
