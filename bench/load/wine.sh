#!/usr/bin/env bash
# kelvo.exe under Wine beside the Linux build, on the same machine and the
# same CPUs: how long each of many keep-alive clients waits for its first
# answer (served.py), and requests/s with wrk, a connection per request and
# keep-alive, at 4 and 64 clients, round after round (A B A B).
#
#   bench/load/wine.sh [path/to/kelvo.exe [path/to/kelvo]]
#
# Without paths it builds both (scripts/build-windows.sh, and build-bench/
# as run.sh does). Environment: ROUNDS (3), DURATION (seconds a run, 10),
# THREADS (workers of each server, 4), FIRST_CLIENTS (the first-answer
# check's client counts, "64"), SERVER_CPUS (0,1: the servers and Wine's
# wineserver), LOAD_CPUS (2-5), CASES (a regular expression over the case
# names, all by default), KELVO_EXE_BEFORE (another kelvo.exe, run as
# "before" beside the others, to compare two Windows builds in one run),
# KELVO_WINEPREFIX (the Wine prefix, build-win32/wineprefix-bench: one of
# its own, so no test run shares its wineserver).
#
# Everything runs in a network namespace of its own that holds only the
# loopback interface. Wine's sockets are made by its wineserver, so the
# script starts one inside the namespace (and stops any other of the
# prefix first): no server is reachable from outside.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [[ -z "${KELVO_BENCH_INSIDE:-}" ]]; then
  missing=()
  for pair in wrk:wrk taskset:util-linux unshare:util-linux ip:iproute2 python3:python3 curl:curl; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin" command -v "${pair%%:*}" >/dev/null 2>&1 ||
      missing+=("${pair#*:}")
  done
  if ((${#missing[@]})); then
    echo "wine.sh: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  exe=${1:-}
  if [[ -z "$exe" ]]; then
    "$top/scripts/build-windows.sh"
    exe="$top/build-win32/bin/kelvo.exe"
  fi
  linux=${2:-}
  if [[ -z "$linux" ]]; then
    cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_QT=OFF >/dev/null
    cmake --build "$top/build-bench" -j6 --target kelvo >/dev/null
    linux="$top/build-bench/bin/kelvo"
  fi
  before=${KELVO_EXE_BEFORE:+$(realpath "$KELVO_EXE_BEFORE")}
  KELVO_BENCH_INSIDE=1 exec unshare --net -- "$BASH" "$0" "$(realpath "$exe")" "$(realpath "$linux")" "$before"
fi

export PATH="$PATH:/usr/sbin:/sbin"
exe=$1
linux=$2
before=${3:-}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-5}
CASES=${CASES:-.}

on_servers=(taskset -c "$SERVER_CPUS")
on_load=(taskset -c "$LOAD_CPUS")

ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
sysctl -qw net.ipv4.tcp_tw_reuse=1

export WINEPREFIX=${KELVO_WINEPREFIX:-$top/build-win32/wineprefix-bench}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;explorer.exe=d"
unset DISPLAY WAYLAND_DISPLAY

T=$(mktemp -d /tmp/kelvo-wine-bench.XXXXXX)
chmod 755 "$T"
declare -A pids=()
declare -A ports=([exe]=18090 [linux]=18091 [before]=18092)
key_base="Software\\Kelvo Bench\\wine-$$"
cleanup() {
  for name in "${!pids[@]}"; do kill -INT "${pids[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  wine reg delete "HKCU\\$key_base" /f >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/www" "$T/work/exe" "$T/work/linux" "$T/work/before" "$T/err" "$T/temp" "$T/logs"
line_kib=$(python3 -c 'print(("0123456789abcdef" * 64)[:1023])')
printf '%s\n' "$line_kib" >"$T/www/1k.html"

# --- servers -----------------------------------------------------------------

# A wineserver of this namespace, on the servers' CPUs: it does much of
# every socket call's work under Wine.
wineserver -k >/dev/null 2>&1 || true
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
setsid "${on_servers[@]}" wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# shellcheck source=bench/load/servers.sh
source "$here/servers.sh"
windows() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

write_hive() {  # file port path-style(linux|windows)
  local file=$1 port=$2 style=$3 www=$T/www err=$T/err/ temp=$T/temp/ logs=$T/logs/
  if [[ $style == windows ]]; then
    www=$(windows "$www") err=$(windows "$err") temp=$(windows "$temp") logs=$(windows "$logs")
  fi
  kelvo_hive "$file" "$port" "$THREADS" 0 "$logs" "$err" "$temp" "$www"
}

start_exe() {  # name binary
  local name=$1 binary=$2 key="$key_base\\$1"
  write_hive "$T/$name.reg" "${ports[$name]}" windows
  KELVO_REGISTRY="$key" wine "$(dirname "$binary")/kelvoreg.exe" import "$T/$name.reg" </dev/null
  (cd "$T/work/$name" && KELVO_REGISTRY="$key" exec "${on_servers[@]}" wine "$binary") </dev/null \
    >"$T/$name.out" 2>&1 &
  pids[$name]=$!
}

start_linux() {
  write_hive "$T/linux.reg" "${ports[linux]}" linux
  (cd "$T/work/linux" && KELVO_REGISTRY="$T/linux.reg" exec "${on_servers[@]}" "$linux") >"$T/linux.out" 2>&1 &
  pids[linux]=$!
}

wait_for_port() {  # port
  local deadline=$((SECONDS + 30))
  until curl -s -o /dev/null "http://127.0.0.1:$1/1k.html"; do
    ((SECONDS < deadline)) || { echo "wine.sh: nothing answers on port $1" >&2; return 1; }
    sleep 0.2
  done
}

start_exe exe "$exe"
start_linux
[[ -n $before ]] && start_exe before "$before"
for name in "${!pids[@]}"; do wait_for_port "${ports[$name]}"; done
servers="exe linux${before:+ before}"

# --- measuring ---------------------------------------------------------------

results="$T/results.txt"
: >"$results"

measure() {  # case server round clients mode
  local case=$1 server=$2 round=$3 clients=$4 mode=$5 header threads out rps p50 p99 errors
  header="Connection: close"
  [[ $mode == keepalive ]] && header="Connection: Keep-Alive"
  threads=$((clients < 4 ? clients : 4))
  out=$(timeout $((DURATION + 20)) "${on_load[@]}" wrk -t"$threads" -c"$clients" -d"${DURATION}s" --timeout 2s \
          --latency -H "$header" "http://127.0.0.1:${ports[$server]}/1k.html" 2>&1 || true)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print "c" $4 "/r" $6 "/w" $8 "/t" $10} /Non-2xx/ {print "non2xx" $NF}' \
             <<<"$out" | paste -sd' ' -)
  echo "$case $server $round ${rps:-0} ${p50:--} ${p99:--} ${errors:-none}" >>"$results"
  printf '  %-18s %-7s round %s: %10s req/s  p50 %-8s p99 %-8s %s\n' "$case" "$server" "$round" "${rps:-0}" \
    "${p50:--}" "${p99:--}" "${errors:-}" >&2
}

# Every keep-alive client's first answer, with as many more clients as
# workers can hold: the figure a throughput hides.
if [[ "first-answers" =~ $CASES ]]; then
  for clients in ${FIRST_CLIENTS:-64}; do
    for round in $(seq 1 "$ROUNDS"); do
      for server in $servers; do
        echo "  first answers: $server, $clients keep-alive clients for ${DURATION}s, round $round" >&2
        { "${on_load[@]}" python3 "$here/served.py" 127.0.0.1 "${ports[$server]}" /1k.html "$clients" "$DURATION" ||
          echo "the check failed"; } | sed "s/^/$server, $clients clients, round $round: /" >>"$T/first.txt"
      done
    done
  done
fi

for entry in close:4 keepalive:4 close:64 keepalive:64; do
  IFS=: read -r mode clients <<<"$entry"
  case="1k-$mode-c$clients"
  [[ $case =~ $CASES ]] || continue
  for round in $(seq 1 "$ROUNDS"); do
    for server in $servers; do measure "$case" "$server" "$round" "$clients" "$mode"; done
  done
done

# --- the table ---------------------------------------------------------------

echo
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p'); $(wine --version);" \
     "$THREADS workers each; servers (and wineserver) on CPUs $SERVER_CPUS, load on $LOAD_CPUS; $ROUNDS rounds of ${DURATION}s"
echo
[[ -s "$T/first.txt" ]] && { cat "$T/first.txt"; echo; }
python3 - "$results" <<'EOF'
import collections, statistics, sys
rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    case, server, _round, rps, p50, p99, errors = line.split(maxsplit=6)
    rows.setdefault(case, collections.OrderedDict()).setdefault(server, []).append((float(rps), p50, p99, errors.strip()))
if rows:
    print("| case | server | req/s median | rounds | p50 | p99 | errors (last round) | exe / it |")
    print("|---|---|---:|---|---|---|---|---:|")
for case, servers in rows.items():
    med = {s: statistics.median(r[0] for r in runs) for s, runs in servers.items()}
    for server, runs in servers.items():
        mid = sorted(runs)[len(runs) // 2]
        ratio = f"{med['exe'] / med[server]:.2f}" if server != "exe" and med[server] > 0 else ""
        print(f"| {case} | {server} | {med[server]:.0f} | {' '.join(f'{r[0]:.0f}' for r in runs)} | "
              f"{mid[1]} | {mid[2]} | {runs[-1][3]} | {ratio} |")
EOF
