#!/usr/bin/env bash
# Posts bursts of large bodies to a CGI script of kelvo at once and prints
# the server's resident memory (VmRSS) before each burst, at its peak
# (VmHWM, since the start) and once every answer is in.
#
#   bench/bodies/run.sh [path/to/kelvo]
#
# Environment: CLIENTS (8 at once), SIZE_MIB (64 a body), ROUNDS (3 bursts),
# THREADS (8 workers). Runs in a network namespace of its own with only the
# loopback interface; each client gives up after 120 s.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
if [[ -z "${KELVO_BENCH_INSIDE:-}" ]]; then
  kelvo=${1:-}
  if [[ -z "$kelvo" ]]; then
    cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_QT=OFF >/dev/null
    cmake --build "$top/build-bench" -j8 --target kelvo >/dev/null
    kelvo="$top/build-bench/bin/kelvo"
  fi
  KELVO_BENCH_INSIDE=1 exec unshare --net -- "$BASH" "$0" "$(realpath "$kelvo")"
fi
kelvo=$1
ip link set lo up

CLIENTS=${CLIENTS:-8} SIZE_MIB=${SIZE_MIB:-64} ROUNDS=${ROUNDS:-3} THREADS=${THREADS:-8}
port=18350
T=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$T"' EXIT
mkdir -p "$T/www" "$T/cgi-bin" "$T/temp" "$T/logs" "$T/work"
printf '#!/bin/sh\nprintf "Content-type: text/plain\\r\\n\\r\\n"\nwc -c\n' >"$T/cgi-bin/count.sh"
chmod 755 "$T/cgi-bin/count.sh"

quote() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
{
  root='HKEY_LOCAL_MACHINE\Software\Dravent\Kelvo Server'
  printf 'REGEDIT4\r\n\r\n'
  key() { printf '\r\n[%s\\%s]\r\n' "$root" "$1"; }
  val() { printf '%s=%s\r\n' "$(quote "$1")" "$(quote "$2")"; }
  key HTTPD; val "Port Number" "$port"; val "Number of Threads" "$THREADS"
  val "Error Message Path" "$T/err/"; val "Temp Directory" "$T/temp/"
  key Logs; val "Log Path" "$T/logs/"
  key "Logs\\HTTPD Common"; val Enabled 0; val "Convert IP" 0
  key "Logs\\HTTPD Count"; val Enabled 0; val "Count Files" 1; val "Count Connects" 1; val "Count KBytes" 1
  key "Logs\\HTTPD Reference"; val Enabled 0
  key MIME; val "Number of Types" 1
  key "MIME\\HTML"; val "MIME Description" text/html
  key "Directory Mappings"; val "Number of Directories" 2
  key "Directory Mappings\\/"; val "Local Directory" "$T/www"; val "Allow Directory Listings" 0
  val Scripting None; val "Authorized User" Anyone; val "Authorized Location" Anywhere
  key "Directory Mappings\\/cgi-bin/"; val "Local Directory" "$T/cgi-bin"; val "Allow Directory Listings" 0
  val Scripting CGI; val "Authorized User" Anyone; val "Authorized Location" Anywhere
  key Users; val "Number of Users" 0
  key Groups; val "Number of Groups" 0
} >"$T/hklm.reg"

(cd "$T/work" && KELVO_REGISTRY="$T/hklm.reg" exec "$kelvo") >"$T/kelvo.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

field() { awk -v f="$1:" '$1 == f { print int($2 / 1024) }' "/proc/$pid/status"; }
burst() {
  python3 - "$port" "$CLIENTS" "$SIZE_MIB" <<'PY'
import socket, sys, threading
port, clients, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b"b" * (mib << 20)
answers = []
def post():
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(b"POST /cgi-bin/count.sh HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    answers.append(reply.split(b"\r\n\r\n", 1)[-1].strip())
threads = [threading.Thread(target=post) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
good = sum(a == str(len(body)).encode() for a in answers)
print(f"{good} of {clients} scripts read {len(body)} bytes")
PY
}

echo "kelvo $kelvo, $THREADS workers: $ROUNDS bursts of $CLIENTS x $SIZE_MIB MiB POSTs"
echo "start: VmRSS $(field VmRSS) MiB"
for round in $(seq "$ROUNDS"); do
  before=$(field VmRSS)
  result=$(burst)
  sleep 1
  echo "burst $round: before $before MiB, peak (VmHWM) $(field VmHWM) MiB, after $(field VmRSS) MiB; $result"
done
