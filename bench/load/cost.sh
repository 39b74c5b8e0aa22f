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

hive() {  # file port
  local root='HKEY_LOCAL_MACHINE\Software\Dravent\Kelvo Server'
  {
    printf 'REGEDIT4\r\n'
    key() { printf '\r\n[%s\\%s]\r\n' "$root" "$1"; }
    val() { printf '"%s"="%s"\r\n' "$1" "$2"; }
    key HTTPD; val "Port Number" "$2"; val "Number of Threads" 4
    val "Error Message Path" "$T/err/"; val "Temp Directory" "$T/ktemp/"
    key Logs; val "Log Path" "$T/logs/"
    key "Logs\\HTTPD Common"; val Enabled "$LOGS"; val "Convert IP" 0
    key "Logs\\HTTPD Count"; val Enabled "$LOGS"; val "Count Files" 1; val "Count Connects" 1; val "Count KBytes" 1
    key "Logs\\HTTPD Reference"; val Enabled "$LOGS"
    key MIME; val "Number of Types" 1
    key "MIME\\HTML"; val "MIME Description" text/html
    key "Directory Mappings"; val "Number of Directories" 1
    key "Directory Mappings\\/"; val "Local Directory" "$T/www"; val "Allow Directory Listings" 0
    val Scripting None; val "Authorized User" Anyone; val "Authorized Location" Anywhere
    key Users; val "Number of Users" 0
    key Groups; val "Number of Groups" 0
  } >"$1"
}

declare -A port=([kelvo]=19080 [before]=19081 [nginx]=19082)
declare -A pid=()
start_kelvo() {  # name binary
  hive "$T/$1.reg" "${port[$1]}"
  mkdir -p "$T/work/$1"
  (cd "$T/work/$1" && KELVO_REGISTRY="$T/$1.reg" exec taskset -c 0,1 "$2") >"$T/$1.out" 2>&1 &
  pid[$1]=$!
  pids+=($!)
}
access=off
[[ $LOGS == 1 ]] && access="$T/logs/nginx.log"
cat >"$T/nginx.conf" <<EOF
worker_processes 2;
worker_cpu_affinity 01 10;
daemon off;
user root;
pid $T/nginx.pid;
error_log $T/nginx/error.log;
worker_rlimit_nofile 20000;
events { worker_connections 16384; }
http {
  types { text/html html; }
  access_log $access;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $T/nginx/body;
  proxy_temp_path $T/nginx/proxy;
  fastcgi_temp_path $T/nginx/fastcgi;
  server { listen 127.0.0.1:${port[nginx]} backlog=4096; root $T/www; }
}
EOF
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
