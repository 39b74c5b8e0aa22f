#!/usr/bin/env bash
# Serves one directory (a 1 KiB and a 100 KiB file, and a trivial CGI script)
# from kelvo, nginx, lighttpd and mini_httpd on 127.0.0.1 and loads each in
# turn with wrk, round after round (A B A B), printing median requests/s, the
# latency and the ratio of kelvo to each peer.
#
#   bench/load/run.sh [path/to/kelvo]
#
# Environment: ROUNDS (3), DURATION (seconds a run, 10), SERVER_CPUS (0,1),
# LOAD_CPUS (2-5), CASES (a regular expression over the case names, all by
# default), KELVO_CONVERT_IP (1: the common log names clients by reverse
# look-up, as a fresh configuration does), BENCH_NICE (-10: servers and load
# generators run ahead of whatever else shares the machine, alike for all),
# KELVO_BEFORE (another kelvo binary, run with 4 workers as "before4" beside
# the others, to compare two builds in one run), SERVED_CLIENTS (the served
# check's client counts, "64 256 1000"), IDLE_CLIENTS (10000), SLOW_SENDERS
# (200) and SLOW_READERS (20) for the slow-clients check, SERVERS (the servers
# of the table, all of them by default).
#
# Everything runs in a network namespace of its own that holds only the
# loopback interface, so no server is reachable from outside, whatever
# address it binds. Every run is bounded by DURATION; the whole script by
# the number of cases.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [[ -z "${KELVO_BENCH_INSIDE:-}" ]]; then
  missing=()
  for pair in nginx:nginx-light lighttpd:lighttpd mini_httpd:mini-httpd wrk:wrk taskset:util-linux \
              unshare:util-linux ip:iproute2 python3:python3; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin" command -v "${pair%%:*}" >/dev/null 2>&1 ||
      missing+=("${pair#*:}")
  done
  if ((${#missing[@]})); then
    echo "run.sh: installing ${missing[*]}"
    apt-get update -qq
    # The packages' own services are not wanted: the script starts what it needs.
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    rm -f /usr/sbin/policy-rc.d
  fi
  kelvo=${1:-}
  if [[ -z "$kelvo" ]]; then
    cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_QT=OFF >/dev/null
    cmake --build "$top/build-bench" -j"$(nproc)" --target kelvo >/dev/null
    kelvo="$top/build-bench/bin/kelvo"
  fi
  KELVO_BENCH_INSIDE=1 exec unshare --net -- "$BASH" "$0" "$(realpath "$kelvo")"
fi

export PATH="$PATH:/usr/sbin:/sbin"
kelvo=$1
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-5}
CASES=${CASES:-.}
export KELVO_CONVERT_IP=${KELVO_CONVERT_IP:-1}
BENCH_NICE=${BENCH_NICE:--10}

# Command prefixes that exec the program, so $! is the server itself.
on_servers=(nice -n "$BENCH_NICE" taskset -c "$SERVER_CPUS")
on_load=(nice -n "$BENCH_NICE" taskset -c "$LOAD_CPUS")

ip link set lo up
# This namespace's own settings: many short connections need many ports.
sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
sysctl -qw net.ipv4.tcp_tw_reuse=1

T=$(mktemp -d /tmp/kelvo-bench.XXXXXX)
chmod 755 "$T"
declare -A pids=()
cleanup() {
  for name in "${!pids[@]}"; do kill "${pids[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/www" "$T/cgi-bin" "$T/err" "$T/ktemp" "$T/logs" "$T/work"
# Files of exactly 1 KiB and 100 KiB: lines of 1023 characters and a line feed.
line_kib=$(python3 -c 'print(("0123456789abcdef" * 64)[:1023])')
for _ in $(seq 1); do printf '%s\n' "$line_kib"; done >"$T/www/1k.html"
for _ in $(seq 100); do printf '%s\n' "$line_kib"; done >"$T/www/100k.html"
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nhello\\n"\n' >"$T/cgi-bin/hello.cgi"
chmod 755 "$T/cgi-bin/hello.cgi"

declare -A ports=([kelvo4]=18080 [kelvo16]=18081 [nginx]=18082 [lighttpd]=18083 [mini_httpd]=18084 [before4]=18085)
before=${KELVO_BEFORE:+$(realpath "$KELVO_BEFORE")}

# --- servers -----------------------------------------------------------------

# shellcheck source=bench/load/servers.sh
source "$here/servers.sh"

start_kelvo() {  # threads logs [name binary]
  local name=${3:-kelvo$1} binary=${4:-$kelvo}
  mkdir -p "$T/logs/$name" "$T/work/$name"
  kelvo_hive "$T/$name.reg" "${ports[$name]}" "$1" "$2" "$T/logs/$name/" "$T/err/" "$T/ktemp/" "$T/www" "$T/cgi-bin"
  (cd "$T/work/$name" && KELVO_REGISTRY="$T/$name.reg" exec "${on_servers[@]}" "$binary") \
    >"$T/$name.out" 2>&1 &
  pids[$name]=$!
}

start_nginx() {  # logs
  local log=off
  [[ $1 == 1 ]] && log="$T/logs/nginx-access.log"
  nginx_conf "$T/nginx.conf" "${ports[nginx]}" "$T/www" "$log" "$T/nginx"
  "${on_servers[@]}" nginx -p "$T/nginx" -c "$T/nginx.conf" -e "$T/nginx/error.log" >"$T/nginx.out" 2>&1 &
  pids[nginx]=$!
}

start_lighttpd() {  # logs
  local log=""
  [[ $1 == 1 ]] && log="$T/logs/lighttpd-access.log"
  lighttpd_conf "$T/lighttpd.conf" "${ports[lighttpd]}" "$T/www" "$log" "$T/lighttpd" "$T"
  "${on_servers[@]}" lighttpd -D -f "$T/lighttpd.conf" >"$T/lighttpd.out" 2>&1 &
  pids[lighttpd]=$!
}

start_mini_httpd() {  # logs
  local log=/dev/null
  [[ $1 == 1 ]] && log="$T/logs/mini_httpd-access.log"
  "${on_servers[@]}" mini_httpd -D -h 127.0.0.1 -p "${ports[mini_httpd]}" -d "$T/www" -u root \
    -l "$log" -i "$T/mini_httpd.pid" -T utf-8 >"$T/mini_httpd.out" 2>&1 &
  pids[mini_httpd]=$!
}

stop_all() {
  for name in "${!pids[@]}"; do kill "${pids[$name]}" 2>/dev/null || true; done
  for name in "${!pids[@]}"; do wait "${pids[$name]}" 2>/dev/null || true; done
  pids=()
}

wait_for_port() {  # port
  local deadline=$((SECONDS + 10))
  until curl -s -o /dev/null "http://127.0.0.1:$1/1k.html"; do
    ((SECONDS < deadline)) || { echo "run.sh: nothing answers on port $1" >&2; return 1; }
    sleep 0.1
  done
}

start_all() {  # logs
  start_kelvo 4 "$1"; start_kelvo 16 "$1"; start_nginx "$1"; start_lighttpd "$1"; start_mini_httpd "$1"
  [[ -n $before ]] && start_kelvo 4 "$1" before4 "$before"
  for name in "${!pids[@]}"; do wait_for_port "${ports[$name]}"; done
}

# Resident memory of a server and its children, in KiB.
rss_of() {  # pid
  local pid=$1 children
  children=$(pgrep -P "$pid" | tr '\n' ' ')
  ps -o rss= -p "$pid" $children 2>/dev/null | awk '{s += $1} END {print s + 0}'
}
declare -A idle_rss=() peak_rss=()

# --- measuring ---------------------------------------------------------------

results="$T/results.txt"
: >"$results"

# One wrk run; appends "case server round rps p50 p99 errors" to the results.
measure() {  # case server round clients mode path
  local case=$1 server=$2 round=$3 clients=$4 mode=$5 path=$6 header threads out
  header="Connection: close"
  [[ $mode == keepalive ]] && header="Connection: Keep-Alive"
  threads=$((clients < 4 ? clients : 4))
  local pid=${pids[$server]} peak=0
  out=$( (timeout $((DURATION + 20)) "${on_load[@]}" wrk -t"$threads" -c"$clients" -d"${DURATION}s" --timeout 2s --latency \
            -H "$header" "http://127.0.0.1:${ports[$server]}$path" 2>&1) &
         wrk_pid=$!
         # Peak memory of the server while it is loaded.
         while kill -0 $wrk_pid 2>/dev/null; do
           r=$(rss_of "$pid"); ((r > peak)) && peak=$r; sleep 1
         done
         wait $wrk_pid
         echo "PEAK_RSS $peak")
  local rps p50 p99 errors rss
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print "c" $4 "/r" $6 "/w" $8 "/t" $10} /Non-2xx/ {print "non2xx" $NF}' \
             <<<"$out" | paste -sd' ' -)
  rss=$(awk '/^PEAK_RSS/ {print $2}' <<<"$out")
  [[ -n ${peak_rss[$server]:-} && ${peak_rss[$server]} -ge $rss ]] || peak_rss[$server]=$rss
  echo "$case $server $round ${rps:-0} ${p50:--} ${p99:--} ${errors:-none}" >>"$results"
  printf '  %-28s %-10s round %s: %10s req/s  p50 %-8s p99 %-8s %s\n' "$case" "$server" "$round" "${rps:-0}" \
    "${p50:--}" "${p99:--}" "${errors:-}" >&2
}

run_case() {  # case clients mode path servers...
  local case=$1 clients=$2 mode=$3 path=$4
  shift 4
  [[ $case =~ $CASES ]] || return 0
  for round in $(seq 1 "$ROUNDS"); do
    for server in "$@"; do measure "$case" "$server" "$round" "$clients" "$mode" "$path"; done
  done
}

all=${SERVERS:-"kelvo4 kelvo16 nginx lighttpd mini_httpd${before:+ before4}"}
# The 1 KiB file in every mode; the 100 KiB file and the logs where the
# clients outnumber the workers, plus keep-alive with as many clients as workers.
cases_off="1k:close:4 1k:keepalive:4 1k:close:64 1k:close:256 1k:keepalive:64 1k:keepalive:256 100k:close:64 100k:keepalive:64"
cases_on="1k:close:4 1k:keepalive:4 1k:close:64 1k:close:256 1k:keepalive:64 1k:keepalive:256"
for logs in 0 1; do
  label=$([[ $logs == 1 ]] && echo on || echo off)
  start_all "$logs"
  for name in "${!pids[@]}"; do idle_rss[$name-$label]=$(rss_of "${pids[$name]}"); done
  cases=$([[ $logs == 1 ]] && echo "$cases_on" || echo "$cases_off")
  for entry in $cases; do
    IFS=: read -r file mode clients <<<"$entry"
    # shellcheck disable=SC2086
    run_case "$file-$mode-c$clients-logs$label" "$clients" "$mode" "/$file.html" $all
  done
  if [[ $logs == 0 ]]; then
    run_case "cgi-close-c4-logsoff" 4 close "/cgi-bin/hello.cgi?x=1" kelvo4 lighttpd
    # More keep-alive clients than workers: count who was served at all, and
    # how long each waited for its first answer.
    if [[ "served-keepalive" =~ $CASES ]]; then
      for clients in ${SERVED_CLIENTS:-64 256 1000}; do
        for server in kelvo4 nginx lighttpd; do
          echo "  served check: $server, $clients keep-alive clients for ${DURATION}s" >&2
          { "${on_load[@]}" python3 "$here/served.py" 127.0.0.1 "${ports[$server]}" /1k.html "$clients" "$DURATION" ||
            echo "the check failed"; } | sed "s/^/$server, $clients clients: /" >>"$T/served.txt"
        done
      done
    fi
    # Slow senders and slow readers beside a visitor: how many of its
    # requests are answered within 0.5 s, and the server's memory.
    if [[ "slow-clients" =~ $CASES ]]; then
      head -c $((32 * 1024 * 1024)) /dev/zero | tr '\0' 'b' >"$T/www/32m.bin"
      for server in kelvo4 ${before:+before4} nginx lighttpd; do
        echo "  slow clients: $server, ${SLOW_SENDERS:-200} slow senders and ${SLOW_READERS:-20} slow readers" >&2
        { "${on_load[@]}" python3 "$here/slow.py" 127.0.0.1 "${ports[$server]}" "${pids[$server]}" /1k.html /32m.bin \
          "${SLOW_SENDERS:-200}" "${SLOW_READERS:-20}" "$DURATION" || echo "the check failed"; } |
          sed "s/^/$server: /" >>"$T/slow.txt"
      done
      rm -f "$T/www/32m.bin"
    fi
    # Many idle keep-alive connections held at once: memory, and what a new
    # client costs beside them.
    if [[ "idle-keepalive" =~ $CASES ]]; then
      for server in kelvo4 nginx lighttpd; do
        echo "  idle check: $server, ${IDLE_CLIENTS:-10000} idle keep-alive connections" >&2
        { "${on_load[@]}" python3 "$here/idle.py" 127.0.0.1 "${ports[$server]}" /1k.html "${IDLE_CLIENTS:-10000}" \
          "${pids[$server]}" || echo "the check failed"; } | sed "s/^/$server: /" >>"$T/idle.txt"
      done
    fi
  fi
  stop_all
done

# --- the table ---------------------------------------------------------------

echo
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p');" \
     "servers on CPUs $SERVER_CPUS, wrk on $LOAD_CPUS; $ROUNDS rounds of ${DURATION}s"
echo
python3 - "$results" <<'EOF'
import collections, statistics, sys
rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    case, server, _round, rps, p50, p99, errors = line.split(maxsplit=6)
    rows.setdefault(case, collections.OrderedDict()).setdefault(server, []).append((float(rps), p50, p99, errors.strip()))
print("| case | server | req/s median | rounds | p50 | p99 | errors (last round) | kelvo4 / it | kelvo16 / it |")
print("|---|---|---:|---|---|---|---|---:|---:|")
for case, servers in rows.items():
    med = {s: statistics.median(r[0] for r in runs) for s, runs in servers.items()}
    for server, runs in servers.items():
        mid = sorted(runs)[len(runs) // 2]
        ratio = lambda k: f"{med[k] / med[server]:.2f}" if k in med and med[server] > 0 and k != server else ""
        print(f"| {case} | {server} | {med[server]:.0f} | {' '.join(f'{r[0]:.0f}' for r in runs)} | "
              f"{mid[1]} | {mid[2]} | {runs[-1][3]} | {ratio('kelvo4')} | {ratio('kelvo16')} |")
EOF
echo
echo "| server | idle RSS logs off (KiB) | idle RSS logs on (KiB) | peak RSS under load (KiB) |"
echo "|---|---:|---:|---:|"
for server in $all; do
  echo "| $server | ${idle_rss[$server-off]:-} | ${idle_rss[$server-on]:-} | ${peak_rss[$server]:-} |"
done
if [[ -s "$T/served.txt" ]]; then
  echo
  echo "Served check (keep-alive clients, each requesting in a loop for ${DURATION}s):"
  cat "$T/served.txt"
fi
if [[ -s "$T/idle.txt" ]]; then
  echo
  echo "Idle check (keep-alive connections held idle; new clients timed one after the other):"
  cat "$T/idle.txt"
fi
if [[ -s "$T/slow.txt" ]]; then
  echo
  echo "Slow clients (a header byte every 3 s, or 1 KiB a second of a 32 MiB file; a visitor every 100 ms):"
  cat "$T/slow.txt"
fi
