#!/usr/bin/env bash
# The Debian package end to end, as root on a machine that does not have it:
# build it, install it (apt-get with the file: dpkg runs the maintainer
# scripts, and what it depends on comes from the archive), check what the
# installation made, run what the unit runs as the kelvo user and fetch the
# welcome page, upgrade over a changed configuration, remove it, purge it,
# and check that nothing is left. systemd need not be running: the unit's
# command is run by hand with its user, environment and capability. Leaves
# the machine as it found it, also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "test-deb: needs root: it installs the package" >&2
  exit 2
fi
if [[ -n "$(dpkg-query -W -f='${Status}' kelvo 2>/dev/null || true)" || -e /etc/kelvo ]] ||
   getent passwd kelvo >/dev/null || getent group kelvo >/dev/null; then
  echo "test-deb: kelvo is installed here, or /etc/kelvo or a user kelvo exists: leaving them alone" >&2
  exit 2
fi

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "test-deb: FAILED: $*" >&2; failed=$((failed + 1)); }
check() {  # description, then the command that must succeed
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}
owner_and_mode() {  # path owner group mode
  local actual
  actual=$(stat -c '%U %G %a' "$1" 2>/dev/null || echo missing)
  [[ "$actual" == "$2 $3 $4" ]] || { echo "test-deb: $1 is $actual" >&2; return 1; }
}
gone() { [[ ! -e "$1" ]] || { echo "test-deb: $1 is still there" >&2; return 1; }; }

server=""
work=$(mktemp -d)
www_was_there=0
[[ -d /var/www ]] && www_was_there=1
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [[ -n "$(dpkg-query -W -f='${Status}' kelvo 2>/dev/null || true)" ]]; then
    dpkg --purge kelvo >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# systemd-analyze checks the unit; systemd itself need not run.
if ! command -v systemd-analyze >/dev/null; then
  echo "test-deb: installing systemd"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    systemd >/dev/null
fi
package=$(scripts/build-deb.sh | tail -n 1)
echo "test-deb: installing $package"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
  "$package" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install"; exit 1; }
hive=/etc/kelvo/hklm.reg
unit=/usr/lib/systemd/system/kelvo.service

# What the installation made.
for program in kelvo kelvoreg kelvoctl; do check "/usr/bin/$program" test -x "/usr/bin/$program"; done
check "the logrotate file" test -f /etc/logrotate.d/kelvo
check "the README" test -f /usr/share/doc/kelvo/README.md
check "the version" test "$(kelvo --version)" = "kelvo $(dpkg-query -W -f='${Version}' kelvo)"
check "systemd-analyze verify accepts the unit" systemd-analyze verify "$unit"
check "the service is enabled" test -L /etc/systemd/system/multi-user.target.wants/kelvo.service
check "a system user" test "$(getent passwd kelvo | cut -d: -f3)" -lt 1000
check "its shell lets nobody in" test "$(getent passwd kelvo | cut -d: -f7)" = /usr/sbin/nologin
check "/etc/kelvo" owner_and_mode /etc/kelvo root root 755
check "the hive" owner_and_mode "$hive" root root 644
check "the working directory" owner_and_mode /var/lib/kelvo kelvo kelvo 750
check "the error pages' folder" owner_and_mode /var/lib/kelvo/error root root 755
check "the work files' folder" owner_and_mode /var/lib/kelvo/temp kelvo kelvo 700
check "the logs' folder" owner_and_mode /var/log/kelvo kelvo adm 750
check "the welcome page" owner_and_mode /var/www/kelvo/index.html root root 644
root='HKLM\Software\Dravent\Kelvo Server'
check "the mapping of /" test "$(kelvoreg query "$root\\Directory Mappings\\/" 'Local Directory')" = /var/www/kelvo/
check "the panel's defaults" test "$(kelvoreg query "$root\\MIME" 'Number of Types')" = 12
check "kelvo --check as the kelvo user" runuser -u kelvo -- env KELVO_REGISTRY="$hive" kelvo --check

# The unit's command, as the unit runs it. Port 80 when it is free, to show
# the capability at work; else a free port.
field() { sed -n "s/^$1=//p" "$unit" | head -n 1; }
port=80
if ! python3 -c 'import socket; socket.socket().bind(("", 80))' 2>/dev/null; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
  echo "test-deb: port 80 is taken here: the server listens on $port"
  KELVO_REGISTRY="$hive" kelvoreg set "$root\\HTTPD" 'Port Number' "$port"
fi
capability=$(field AmbientCapabilities | tr '[:upper:]' '[:lower:]')
capability=${capability#cap_}
(cd "$(field WorkingDirectory)" &&
  exec env -i PATH=/usr/bin:/bin "$(field Environment)" setpriv --reuid="$(field User)" --regid="$(field Group)" \
    --init-groups --inh-caps=+"$capability" --ambient-caps=+"$capability" --bounding-set=-all,+"$capability" \
    --no-new-privs -- $(field ExecStart)) 2>"$work/server.err" &
server=$!
answer=""
for _ in $(seq 1 100); do
  answer=$(curl -s -L --max-time 2 "http://127.0.0.1:$port/" || true)
  [[ -n "$answer" ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
check "the welcome page is served" test "$answer" = "$(cat /var/www/kelvo/index.html)"
check "the server runs as kelvo" test "$(stat -c %U "/proc/$server")" = kelvo
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
check "SIGTERM ends it in order" test "$status" -eq 0
check "ERROR.TXT has the shutdown mark alone" test "$(cat /var/lib/kelvo/ERROR.TXT)" = $'-\r'
check "the common log" owner_and_mode "/var/log/kelvo/HTTPD Common Log.txt" kelvo kelvo 644
[[ -s "$work/server.err" ]] && cat "$work/server.err" >&2

# An upgrade keeps the configuration as it is.
KELVO_REGISTRY="$hive" kelvoreg set "$root\\HTTPD" 'Number of Threads' 6
before=$(cat "$hive")
dpkg -i "$package" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log" >&2; fail "the upgrade"; }
check "the upgrade keeps the configuration" test "$(cat "$hive")" = "$before"

# Remove keeps the configuration, the logs and the user; purge removes them.
dpkg --remove kelvo >/dev/null
check "remove removes the programs" gone /usr/bin/kelvo
check "remove keeps the configuration" test -f "$hive"
check "remove keeps the logs" test -f "/var/log/kelvo/HTTPD Common Log.txt"
dpkg --purge kelvo >/dev/null
for path in /etc/kelvo /var/lib/kelvo /var/log/kelvo /var/www/kelvo /etc/logrotate.d/kelvo /usr/share/kelvo \
            /usr/share/doc/kelvo "$unit" /etc/systemd/system/multi-user.target.wants/kelvo.service; do
  check "purge removes $path" gone "$path"
done
[[ $www_was_there -eq 1 ]] || check "purge removes the /var/www it made" gone /var/www
check "purge removes the user" test -z "$(getent passwd kelvo || true)"
check "purge removes the group" test -z "$(getent group kelvo || true)"
check "dpkg forgets the package" test -z "$(dpkg-query -W -f='${Status}' kelvo 2>/dev/null || true)"

echo "test-deb: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
