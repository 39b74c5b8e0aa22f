#!/usr/bin/env bash
# What the logs cost: kelvo (4 workers) with every log on (the common log
# with Convert IP, the count log with every count, the reference log) and
# with every log off, and nginx and lighttpd with and without their access
# log, each server loaded in turn with wrk, round after round (the order
# rotating), so that a change in the machine's load falls on all of them.
# Prints the median req/s of each and each server's logs-on / logs-off
# ratio per case, then the CPU time and system calls per request (perf
# stat) and, when
# asked, where kelvo's time goes (perf record), and the load average.
#
#   bench/load/logs.sh path/to/kelvo [path/to/another/kelvo]
#
# A second kelvo (the build before a change) runs beside the first as
# "before", in the same rounds. Environment: ROUNDS (5), DURATION (seconds a
# run, 10), SERVER_CPUS (0,1), LOAD_CPUS (2-5), CLIENTS ("4 64 256"), MODES
# ("close keepalive"), PEERS ("nginx lighttpd"), KELVO_CONVERT_IP (1),
# SYSCALL_REQUESTS (20000: requests of each count of system calls; 0 skips
# them), SYSCALL_SERVERS (whose calls are counted: kelvo's and the other
# build's with logs on and off, the peers' with their access logs),
# PROFILE (1: perf record of kelvo
# with its logs on under a connection per request from 64 clients, its
# report's top symbols printed; needs perf).
#
# Everything runs in a network namespace of its own holding only the
# loopback interface, so no server can be reached from outside and none
# outlives the script. Needs root (the namespace), wrk, ab, nginx, lighttpd
# and perf: apt-get install wrk apache2-utils nginx-light lighttpd linux-perf
# (the packages' own services are not wanted: the script starts what it
# measures).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${KELVO_BENCH_INSIDE:-}" ]]; then
  [[ $# -ge 1 ]] || { echo "usage: $0 path/to/kelvo [path/to/another/kelvo]" >&2; exit 2; }
  binaries=()
  for binary in "$@"; do binaries+=("$(realpath "$binary")"); done
  KELVO_BENCH_INSIDE=1 exec unshare --net -- "$BASH" "$0" "${binaries[@]}"
fi

export PATH="$PATH:/usr/sbin:/sbin"
kelvo=$1
before=${2:-}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10}
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-5}
CLIENTS=${CLIENTS:-4 64 256}
MODES=${MODES:-close keepalive}
PEERS=${PEERS:-nginx lighttpd}
export KELVO_CONVERT_IP=${KELVO_CONVERT_IP:-1}
SYSCALL_REQUESTS=${SYSCALL_REQUESTS:-20000}
PROFILE=${PROFILE:-0}

on_servers=(taskset -c "$SERVER_CPUS")
on_load=(taskset -c "$LOAD_CPUS")

ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
sysctl -qw net.ipv4.tcp_tw_reuse=1

T=$(mktemp -d /tmp/kelvo-logs-bench.XXXXXX)
chmod 755 "$T"
declare -A pids=() ports=()
next_port=18280
cleanup() {
  for name in "${!pids[@]}"; do kill "${pids[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/www"
python3 -c 'print(("0123456789abcdef" * 64)[:1023])' >"$T/www/1k.html"  # 1 KiB with its line feed

# shellcheck source=bench/load/servers.sh
source "$here/servers.sh"

# kelvo NAME BINARY LOGS(0|1): 4 workers, the 1 KiB file, every log on or off.
start_kelvo() {
  local name=$1 binary=$2 on=$3
  local dir="$T/$name"
  mkdir -p "$dir/logs" "$dir/err" "$dir/temp"
  kelvo_hive "$dir/hklm.reg" "${ports[$name]}" 4 "$on" "$dir/logs/" "$dir/err/" "$dir/temp/" "$T/www"
  (cd "$dir" && KELVO_REGISTRY="$dir/hklm.reg" exec "${on_servers[@]}" "$binary") >"$dir/out" 2>&1 &
  pids[$name]=$!
}

# nginx NAME LOGS: 2 workers, one on each server CPU; the access log in its
# default (combined) form, a write per request.
start_nginx() {
  local name=$1 on=$2 dir="$T/$1" log=off
  [[ $on == 1 ]] && log="$dir/access.log"
  nginx_conf "$dir/nginx.conf" "${ports[$name]}" "$T/www" "$log" "$dir"
  "${on_servers[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/out" 2>&1 &
  pids[$name]=$!
}

# lighttpd NAME LOGS: its access log in its default form.
start_lighttpd() {
  local name=$1 on=$2 dir="$T/$1" log=""
  [[ $on == 1 ]] && log="$dir/access.log"
  lighttpd_conf "$dir/lighttpd.conf" "${ports[$name]}" "$T/www" "$log" "$dir"
  "${on_servers[@]}" lighttpd -D -f "$dir/lighttpd.conf" >"$dir/out" 2>&1 &
  pids[$name]=$!
}

servers=()
add_server() {  # NAME START-FUNCTION ARGS...
  local name=$1
  shift
  ports[$name]=$next_port
  next_port=$((next_port + 1))
  "$@"
  servers+=("$name")
}
# Each server with its logs off and on, one after the other in every round,
# so that the two runs of a ratio see the same load.
for logs in off on; do add_server "kelvo-$logs" start_kelvo "kelvo-$logs" "$kelvo" "$([[ $logs == on ]] && echo 1 || echo 0)"; done
if [[ -n $before ]]; then
  for logs in off on; do add_server "before-$logs" start_kelvo "before-$logs" "$before" "$([[ $logs == on ]] && echo 1 || echo 0)"; done
fi
for peer in $PEERS; do
  for logs in off on; do add_server "$peer-$logs" "start_$peer" "$peer-$logs" "$([[ $logs == on ]] && echo 1 || echo 0)"; done
done
for name in "${servers[@]}"; do
  deadline=$((SECONDS + 10))
  until curl -s -o /dev/null "http://127.0.0.1:${ports[$name]}/1k.html"; do
    ((SECONDS < deadline)) || { echo "logs.sh: $name does not answer" >&2; cat "$T/$name/out" >&2; exit 1; }
    sleep 0.1
  done
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
results="$T/results.txt"
: >"$results"
for round in $(seq 1 "$ROUNDS"); do
  # Each round starts one server further along (its two runs together), so
  # none is always first.
  shift_by=$(( (round - 1) * 2 % ${#servers[@]} ))
  order=("${servers[@]:$shift_by}" "${servers[@]:0:$shift_by}")
  for mode in $MODES; do
    header="Connection: close"
    [[ $mode == keepalive ]] && header="Connection: Keep-Alive"
    for clients in $CLIENTS; do
      for name in "${order[@]}"; do
        threads=$((clients < 4 ? clients : 4))
        out=$(timeout $((DURATION + 30)) "${on_load[@]}" wrk -t"$threads" -c"$clients" -d"${DURATION}s" \
                --timeout 2s -H "$header" "http://127.0.0.1:${ports[$name]}/1k.html" 2>&1 || true)
        rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
        errors=$(awk '/Socket errors:/ {gsub(",", ""); print "c" $4 "/r" $6 "/w" $8 "/t" $10}' <<<"$out")
        echo "$mode-c$clients $name $round ${rps:-0} ${errors:-none}" >>"$results"
        printf '  round %s %-14s %-14s %10s req/s %s\n' "$round" "$mode-c$clients" "$name" "${rps:-0}" \
          "${errors:-}" >&2
      done
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p');" \
     "servers on CPUs $SERVER_CPUS, wrk on $LOAD_CPUS; $ROUNDS rounds of ${DURATION}s, 1 KiB file;" \
     "load average $load_before before, $load_after after"
echo
python3 - "$results" <<'EOF'
import collections, statistics, sys
rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    case, server, _round, rps, _errors = line.split(maxsplit=4)
    rows.setdefault(case, collections.OrderedDict()).setdefault(server, []).append(float(rps))
if not rows:
    sys.exit(0)
servers = [s[:-4] for s in next(iter(rows.values())) if s.endswith("-off")]
print("| case | " + " | ".join(f"{s} off | {s} on | {s} on/off" for s in servers) + " |")
print("|---|" + "---:|---:|---:|" * len(servers))
for case, by_server in rows.items():
    cells = []
    for s in servers:
        off = statistics.median(by_server[s + "-off"])
        on = statistics.median(by_server[s + "-on"])
        cells += [f"{off:.0f}", f"{on:.0f}", f"{on / off:.2f}" if off else "-"]
    print(f"| {case} | " + " | ".join(cells) + " |")
print()
print("The on/off ratio of each round (its two runs back to back), median and rounds:")
print()
print("| case | " + " | ".join(servers) + " |")
print("|---|" + "---:|" * len(servers))
for case, by_server in rows.items():
    cells = []
    for s in servers:
        ratios = [on / off for on, off in zip(by_server[s + "-on"], by_server[s + "-off"]) if off]
        cells.append(f"{statistics.median(ratios):.2f} ({' '.join(f'{r:.2f}' for r in ratios)})" if ratios else "-")
    print(f"| {case} | " + " | ".join(cells) + " |")
print()
print("Rounds (req/s):")
for case, by_server in rows.items():
    for server, values in by_server.items():
        print(f"  {case} {server}: " + " ".join(f"{v:.0f}" for v in values))
EOF

# CPU time and system calls per request with every log on, and off for
# comparison, counted by perf stat over a fixed number of requests (ab with 4 clients: a
# connection per request, then keep-alive), every process and thread of the
# server counted (nginx's workers are processes of their own). The kernel's
# own counters cost next to nothing, unlike strace, which slows each call
# and so lengthens every lock held across one.
if ((SYSCALL_REQUESTS > 0)); then
  echo
  echo "CPU time and system calls per request (perf stat over $SYSCALL_REQUESTS requests of 4 clients):"
  default_counted="kelvo-on kelvo-off ${before:+before-on before-off}"
  for peer in $PEERS; do default_counted+=" $peer-on"; done
  events=task-clock,raw_syscalls:sys_enter,syscalls:sys_enter_write,syscalls:sys_enter_futex,syscalls:sys_enter_statx
  for name in ${SYSCALL_SERVERS:-$default_counted}; do
    for mode in close keepalive; do
      keep=()
      [[ $mode == keepalive ]] && keep=(-k)
      counted=$(echo "${pids[$name]}" $(pgrep -P "${pids[$name]}" || true) | tr ' ' ',')
      perf stat -x, -e "$events" -p "$counted" -o "$T/perf-stat.txt" &
      counter=$!
      sleep 1
      "${on_load[@]}" ab -q "${keep[@]}" -n "$SYSCALL_REQUESTS" -c 4 "http://127.0.0.1:${ports[$name]}/1k.html" \
        >/dev/null 2>&1 || true
      kill -INT $counter
      wait $counter 2>/dev/null || true
      awk -F, -v n="$SYSCALL_REQUESTS" -v who="$name $mode" '
        $3 ~ /sys_enter/ {split($3, parts, ":"); count[parts[2]] = $1}
        $3 == "task-clock" {ms = $1}
        END {
          printf "  %-20s %5.1f us of CPU, %5.2f calls a request: write %.2f, futex %.2f, statx %.2f\n", who,
                 ms * 1000 / n, count["sys_enter"] / n, count["sys_enter_write"] / n, count["sys_enter_futex"] / n,
                 count["sys_enter_statx"] / n
        }' "$T/perf-stat.txt"
    done
  done
fi

# Where kelvo's time goes with every log on, a connection per request from
# 64 clients: the top of perf's report over every thread.
if [[ $PROFILE == 1 ]]; then
  echo
  echo "perf record of kelvo-on, close, 64 clients, ${DURATION}s (self time, top symbols):"
  "${on_load[@]}" wrk -t4 -c64 -d"$((DURATION + 2))s" --timeout 2s -H "Connection: close" \
    "http://127.0.0.1:${ports[kelvo-on]}/1k.html" >/dev/null 2>&1 &
  loader=$!
  sleep 1
  perf record -q -g -o "$T/perf.data" -p "${pids[kelvo-on]}" -- sleep "$DURATION" >/dev/null 2>&1 || true
  wait $loader || true
  perf report -q -i "$T/perf.data" --no-children --sort symbol --percent-limit 1 --stdio -g none 2>/dev/null |
    sed -n '1,25p'
  echo
  echo "Each system call with all the kernel does in it, and the logs' own functions (share of every sample):"
  perf report -q -i "$T/perf.data" --children --sort symbol --stdio -g none 2>/dev/null |
    grep -E '__x64_sys_|LogAnswer|WriteCommonLogEntry|AppendCommonLogLine|CountFileSent|CountReference|CountConnect|HostNameCache' |
    awk '$1 + 0 >= 0.3 {print "  " $1, $4}' || true
fi
