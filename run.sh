#!/usr/bin/env bash
# Builds Kelvo, writes the demo configuration on the first run, and serves it
# in the foreground until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
./scripts/install-deps.sh
echo "run.sh: building kelvo, kelvoreg and kelvoctl into build/ (a first build takes a minute or two)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target kelvo kelvoreg kelvoctl

export KELVO_REGISTRY="$top/demo/hklm.reg"
reg="$top/build/bin/kelvoreg"
root='HKLM\Software\Dravent\Kelvo Server'
mkdir -p demo/var/logs demo/var/temp

if [[ ! -f "$KELVO_REGISTRY" ]]; then
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | cut -c1-12)
  hash=$(printf '%s' "$password" | "$reg" hash-password)
  set_value() { "$reg" set "$root\\$1" "$2" "$3" >/dev/null; }
  set_value HTTPD "Port Number" 8080
  set_value HTTPD "Number of Threads" 8
  set_value HTTPD "Error Message Path" "$top/demo/error/"
  set_value HTTPD "Temp Directory" "$top/demo/var/temp/"
  set_value Logs "Log Path" "$top/demo/var/logs/"
  set_value "Logs\\HTTPD Common" Enabled 1
  set_value "Logs\\HTTPD Common" "Convert IP" 0
  set_value "Logs\\HTTPD Count" Enabled 1
  set_value "Logs\\HTTPD Count" "Count Files" 1
  set_value "Logs\\HTTPD Count" "Count Connects" 1
  set_value "Logs\\HTTPD Count" "Count KBytes" 1
  set_value "Logs\\HTTPD Reference" Enabled 1
  set_value MIME "Number of Types" 6
  set_value "MIME\\HTML" "MIME Description" text/html
  set_value "MIME\\HTM" "MIME Description" text/html
  set_value "MIME\\TXT" "MIME Description" text/plain
  set_value "MIME\\JPG" "MIME Description" image/jpeg
  set_value "MIME\\GIF" "MIME Description" image/gif
  set_value "MIME\\PNG" "MIME Description" image/png
  set_value "Directory Mappings" "Number of Directories" 3
  map() {
    set_value "Directory Mappings\\$1" "Local Directory" "$2"
    set_value "Directory Mappings\\$1" "Allow Directory Listings" "$3"
    set_value "Directory Mappings\\$1" Scripting "$4"
    set_value "Directory Mappings\\$1" "Authorized User" "$5"
    set_value "Directory Mappings\\$1" "Authorized Location" Anywhere
  }
  map / "$top/demo/www" 1 None Anyone
  map /cgi-bin/ "$top/demo/cgi-bin" 0 CGI Anyone
  map /private/ "$top/demo/www/private" 0 None demo
  set_value Users "Number of Users" 1
  set_value "Users\\demo" Password "$hash"
  set_value Groups "Number of Groups" 0
  echo "run.sh: wrote the demo configuration to demo/hklm.reg"
  echo "run.sh: user 'demo' has the password: $password   (shown only now; delete demo/hklm.reg for a new one)"
fi

port=$("$reg" query "$root\\HTTPD" "Port Number" 2>/dev/null || echo 8080)
cd demo/var
"$top/build/bin/kelvo" &
server=$!
# A background job of a script ignores SIGINT: Ctrl+C reaches the server as
# SIGTERM, which stops it in order too.
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM

# Whether the server itself listens on the port: one of its own descriptors
# is a listening socket there (another program on the port would answer a
# connection just as well).
listening() {
  local hex inode
  printf -v hex '%04X' "$port"
  for inode in $(awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
                   /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    find "/proc/$server/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
  done
  return 1
}
until listening; do
  if ! kill -0 "$server" 2>/dev/null; then
    status=0
    wait "$server" || status=$?
    echo "run.sh: the server did not start: the lines above say why (they are in demo/var/ERROR.TXT too)" >&2
    exit "$status"
  fi
  sleep 0.05
done
echo "run.sh: serving http://localhost:$port/  (Ctrl+C stops the server)"
echo "run.sh: control panel on the same configuration: KELVO_REGISTRY=$KELVO_REGISTRY build/bin/kelvoctl"
status=0
# wait returns early when the trap runs: wait on until the server has ended.
while kill -0 "$server" 2>/dev/null; do wait "$server" || status=$?; done
exit "$status"
