#!/usr/bin/env bash
# What one request costs each server: CPU time per request under wrk (the
# server's user and system time over the requests answered), and system calls
# per request counted by strace over a fixed number of requests from ab.
# Kelvo with 4 workers beside nginx with 2, both on CPUs 0-1, the load on
# 2-5, for a 1 KiB file, a connection per request and keep-alive.
#
#   bench/load/cost.sh [path/to/kelvo]
#
# Environment: DURATION (seconds of each wrk run, 10), CLIENTS (64),
# REQUESTS (the ab requests strace counts, 20000), LOGS (1: kelvo's three
# logs with every count, nginx's access log), KELVO_BEFORE (another kelvo
# binary, measured beside the first as "before").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
if [[ -z "${KELVO_BENCH_INSIDE:-}" ]]; then
  for tool in nginx wrk ab strace unshare; do
    command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin" command -v "$tool" >/dev/null 2>&1 ||
      { echo "cost.sh: $tool is missing (bench/load/run.sh installs the servers and wrk)" >&2; exit 1; }
  done
  kelvo=${1:-$top/build-bench/bin/kelvo}
  KELVO_BENCH_INSIDE=1 exec unshare --net -- "$BASH" "$0" "$(realpath "$kelvo")"
fi

export PATH="$PATH:/usr/sbin:/sbin"
kelvo=$1
DURATION=${DURATION:-10}
CLIENTS=${CLIENTS:-64}
REQUESTS=${REQUESTS:-20000}
LOGS=${LOGS:-0}
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
sysctl -qw net.ipv4.tcp_tw_reuse=1

T=$(mktemp -d /tmp/kelvo-cost.XXXXXX)
chmod 755 "$T"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T/www" "$T/err" "$T/ktemp" "$T/logs" "$T/work" "$T/nginx"
python3 -c 'import sys; sys.stdout.write(("0123456789abcdef" * 64)[:1023] + "\n")' >"$T/www/1k.html"

# shellcheck source=bench/load/servers.sh
source "$here/servers.sh"

declare -A port=([kelvo]=19080 [before]=19081 [nginx]=19082)
declare -A pid=()
start_kelvo() {  # name binary
  kelvo_hive "$T/$1.reg" "${port[$1]}" 4 "$LOGS" "$T/logs/$1/" "$T/err/" "$T/ktemp/" "$T/www"
  mkdir -p "$T/work/$1" "$T/logs/$1"
  (cd "$T/work/$1" && KELVO_REGISTRY="$T/$1.reg" exec taskset -c 0,1 "$2") >"$T/$1.out" 2>&1 &
  pid[$1]=$!
  pids+=($!)
}
access=off
[[ $LOGS == 1 ]] && access="$T/logs/nginx.log"
nginx_conf "$T/nginx.conf" "${port[nginx]}" "$T/www" "$access" "$T/nginx"
start_kelvo kelvo "$kelvo"
[[ -n "${KELVO_BEFORE:-}" ]] && start_kelvo before "$(realpath "$KELVO_BEFORE")"
taskset -c 0,1 nginx -p "$T/nginx" -c "$T/nginx.conf" -e "$T/nginx/error.log" >"$T/nginx.out" 2>&1 &
pid[nginx]=$!
pids+=($!)
sleep 1

# The user and system time, in clock ticks, of a process and its children threads.
ticks() {  # pid
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

printf '| server | mode | req/s | CPU us / request | system calls / request |\n|---|---|---:|---:|---:|\n'
for mode in close keepalive; do
  header="Connection: close"
  abflag=""
  [[ $mode == keepalive ]] && { header="Connection: Keep-Alive"; abflag="-k"; }
  for name in kelvo ${KELVO_BEFORE:+before} nginx; do
    url="http://127.0.0.1:${port[$name]}/1k.html"
    before=$(ticks "${pid[$name]}")
    out=$(taskset -c 2-5 wrk -t4 -c"$CLIENTS" -d"${DURATION}s" -H "$header" "$url")
    after=$(ticks "${pid[$name]}")
    requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
    rps=$(sed -n 's/^Requests\/sec: *//p' <<<"$out")
    cpu=$(python3 -c "print(f'{($after - $before) * 1e6 / $hz / max($requests, 1):.1f}')")
    # strace follows every thread of the server; nginx's work is in its workers.
    targets=("${pid[$name]}")
    [[ $name == nginx ]] && mapfile -t targets < <(pgrep -P "${pid[nginx]}")
    args=()
    for t in "${targets[@]}"; do args+=(-p "$t"); done
    strace -f -c -o "$T/strace.txt" "${args[@]}" 2>/dev/null &
    tracer=$!
    sleep 1
    taskset -c 2-5 ab -q $abflag -n "$REQUESTS" -c 16 "$url" >/dev/null 2>&1 || true
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    calls=$(awk '$NF == "total" { print $4 }' "$T/strace.txt")
    printf '| %s | %s | %s | %s | %s |\n' "$name" "$mode" "$rps" "$cpu" \
      "$(python3 -c "print(f'{${calls:-0} / $REQUESTS:.1f}')")"
  done
done
