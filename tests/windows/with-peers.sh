#!/usr/bin/env bash
# with-peers.sh COMMAND... : starts tinyproxy and microsocks on free loopback ports, each once
# without and once with the tests' credentials, names them in the environment, runs COMMAND
# (a Windows test under wine) and stops them by their pids, however COMMAND ended.
set -uo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/orvanto-peers-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# True once PID itself listens on 127.0.0.1:PORT: a tunnel or another peer may have taken the
# free port meanwhile, and a listener of theirs must not pass for the proxy.
listens() {
  local pid=$1 port=$2 inodes
  inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [ -n "$inodes" ] || return 1
  awk -v port="$(printf '%04X' "$port")" -v inodes="$inodes" '
    BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) own[list[i]] = 1 }
    $4 == "0A" && $2 ~ (":" port "$") && ($10 in own) { found = 1 }
    END { exit !found }' /proc/net/tcp
}
wait_listening() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 1
    listens "$1" "$2" && return 0
    sleep 0.05
  done
  return 1
}

# start NAME_VARIABLE PROGRAM ARGS... (with @PORT@ for the port), retried when the port was taken
start() {
  local variable=$1; shift
  for _ in 1 2 3; do
    local port; port=$(free_port)
    local args=("${@//@PORT@/$port}")
    "${args[@]}" >"$work/$variable.log" 2>&1 &
    local pid=$!
    if wait_listening "$pid" "$port"; then
      pids+=("$pid")
      export "$variable=$port"
      return 0
    fi
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  echo "with-peers.sh: $variable did not start" >&2
  return 1
}

tinyproxy_config() {
  cat >"$work/$1.conf.in" <<CONF
Port PORT_VALUE
Listen 127.0.0.1
Timeout 600
MaxClients 100
LogLevel Warning
CONF
  if [ -n "${2:-}" ]; then echo "BasicAuth $2" >>"$work/$1.conf.in"; fi
}

peers=()
if command -v tinyproxy >/dev/null; then
  for kind in plain auth; do
    credentials=""; variable=ORVANTO_TINYPROXY_PORT
    if [ "$kind" = auth ]; then credentials="streamer pa55word"; variable=ORVANTO_TINYPROXY_AUTH_PORT; fi
    tinyproxy_config "tinyproxy-$kind" "$credentials"
    # tinyproxy reads its port from the file, so each attempt writes its own.
    start "$variable" bash -c 'sed "s/PORT_VALUE/$2/" "$1.conf.in" >"$1-$2.conf" && exec tinyproxy -d -c "$1-$2.conf"' \
      _ "$work/tinyproxy-$kind" @PORT@ || exit 1
  done
  peers+=(tinyproxy)
fi
if command -v microsocks >/dev/null; then
  start ORVANTO_MICROSOCKS_PORT microsocks -i 127.0.0.1 -p @PORT@ || exit 1
  start ORVANTO_MICROSOCKS_AUTH_PORT microsocks -i 127.0.0.1 -p @PORT@ -u streamer -P pa55word || exit 1
  peers+=(microsocks)
fi
export ORVANTO_PEERS="${peers[*]}"
# Ends before CTest's own limit would kill this script and leave the peers behind.
timeout 240 "$@"
