#!/usr/bin/env bash
# Cross-builds kelvo.exe, kelvoreg.exe and kelvoctl.exe for 32-bit Windows into
# build-win32/bin/, then the installer build-win32/kelvo-VERSION-setup.exe
# (NSIS) and build-win32/kelvo-VERSION-win32.zip of the same files. With
# --test, also runs the Windows test programs under Wine, then installs,
# runs and uninstalls the installer in a Wine prefix of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

run_tests=0
for argument in "$@"; do
  case "$argument" in
    --test) run_tests=1 ;;
    *) echo "usage: $0 [--test]" >&2; exit 2 ;;
  esac
done

# The toolchain, Wine and the libraries the Windows build links.
packages=(g++-mingw-w64-i686 libgcrypt-mingw-w64-dev wine wine32:i386 xvfb xauth libgtest-dev cmake nsis)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "build-windows: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=build-win32
jobs=$(nproc)
(( jobs > 8 )) && jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" >/dev/null
cmake --build "$build" -j"$jobs"

# The installer and the zip: the programs, the README and the welcome page.
version=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$build/generated/common/version.h")
setup="$build/kelvo-$version-setup.exe"
makensis -V2 -DVERSION="$version" -DBIN="$root/$build/bin" -DSOURCE="$root" -DOUTFILE="$root/$setup" \
  packaging/windows/kelvo.nsi
python3 - "$build/kelvo-$version-win32.zip" "kelvo-$version" "$build/bin" <<'ZIP'
import sys, zipfile
archive, folder, bin = sys.argv[1:4]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
    for name in ("kelvo.exe", "kelvoctl.exe", "kelvoreg.exe"):
        out.write(f"{bin}/{name}", f"{folder}/{name}")
    out.write("README.md", f"{folder}/README.txt")
    out.write("packaging/welcome/index.html", f"{folder}/www/index.html")
ZIP
echo "build-windows: $setup and $build/kelvo-$version-win32.zip"

[[ $run_tests -eq 1 ]] || exit 0

# A Wine prefix of our own (32-bit, so the registry has one view), kept
# between runs: making one takes a while.
export WINEPREFIX=${KELVO_WINEPREFIX:-$root/$build/wineprefix}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or Gecko installer in a new prefix, and no desktop process: with no
# display it cannot start, and waiting for it hangs programs that make a window.
export WINEDLLOVERRIDES="mscoree,mshtml=;explorer.exe=d"
# The tests run headless: a message box returns at once, the icon call fails.
unset DISPLAY WAYLAND_DISPLAY
# A new prefix is made whole first, and every program of its start-up has
# ended before the tests begin: tests started meanwhile can hang.
wineserver -k >/dev/null 2>&1 || true
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
# A persistent wineserver, started detached (it puts itself in the
# background once ready): otherwise each program waits seconds on the pipe
# the first one inherited, and one that starts while a short-lived server is
# ending hangs.
setsid wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# One test program at a time: several Wine processes starting at once now
# and then hang or crash in Wine's own start-up, not in the tests.
(cd "$build" && ctest --output-on-failure --timeout 120)

# The control panel's window needs a display (its tests skip without one):
# they run once more on an Xvfb screen of their own, with the desktop
# process Wine needs to make a window there, and the places ctest gives them.
KELVO_BIN="$root/$build/bin" KELVO_SOURCE="$root" WINEDLLOVERRIDES="mscoree,mshtml=" \
  xvfb-run -a -s "-screen 0 1024x768x24" timeout 120 wine "$build/tests/control_panel_win32_tests.exe" </dev/null

# Ctrl+C as a terminal sends it (SIGINT to Wine; the end-to-end suite sends
# it through a console of its own): the server must end in order, with
# status 0, and end what a script left running. Its registry is a private
# tree below HKEY_CURRENT_USER, written with kelvoreg.exe import.
work=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/logs" "$work/temp" "$work/run" "$work/cgi"
printf 'hello from Wine\r\n' >"$work/www/hello.txt"
# The script starts a copy of the helper that waits a minute, and ends.
cp "$build/tests/print_arguments.exe" "$work/cgi/lingerer.exe"
printf '@echo off\r\n"Z:%s\\cgi\\lingerer.exe" --leave-waiting-child >nul\r\necho Content-Type: text/plain\r\necho.\r\necho left\r\n' \
  "${work//\//\\}" >"$work/cgi/leave.bat"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# A Unix path as the .reg file's quotes write it, on Wine's Z: drive.
windows() { printf 'Z:%s' "${1//\//\\\\}"; }
key='[HKEY_LOCAL_MACHINE\Software\Dravent\Kelvo Server'
cat >"$work/config.reg" <<REG
REGEDIT4

$key\HTTPD]
"Port Number"="$port"
"Number of Threads"="2"
"Error Message Path"="$(windows "$work/error/")"
"Temp Directory"="$(windows "$work/temp/")"

$key\Logs]
"Log Path"="$(windows "$work/logs/")"

$key\Logs\HTTPD Common]
"Enabled"="0"
"Convert IP"="0"

$key\Logs\HTTPD Count]
"Enabled"="0"
"Count Files"="1"
"Count Connects"="1"
"Count KBytes"="1"

$key\Logs\HTTPD Reference]
"Enabled"="0"

$key\MIME]
"Number of Types"="1"

$key\MIME\TXT]
"MIME Description"="text/plain"

$key\Directory Mappings]
"Number of Directories"="2"

$key\Directory Mappings\/]
"Local Directory"="$(windows "$work/www")"
"Allow Directory Listings"="0"
"Scripting"="None"
"Authorized User"="Anyone"
"Authorized Location"="Anywhere"

$key\Directory Mappings\/cgi-bin/]
"Local Directory"="$(windows "$work/cgi")"
"Allow Directory Listings"="0"
"Scripting"="CGI"
"Authorized User"="Anyone"
"Authorized Location"="Anywhere"

$key\Users]
"Number of Users"="0"

$key\Groups]
"Number of Groups"="0"
REG
export KELVO_REGISTRY="Software\Kelvo Tests\ctrl-c-$$"
bin="$root/$build/bin"
wine "$bin/kelvoreg.exe" import "$work/config.reg"
(cd "$work/run" && exec wine "$bin/kelvo.exe") &
server=$!
answer=""
for _ in $(seq 1 100); do
  answer=$(curl -s --max-time 2 "http://127.0.0.1:$port/hello.txt" || true)
  [[ -n "$answer" ]] && break
  sleep 0.1
done
script=$(curl -s --max-time 20 "http://127.0.0.1:$port/cgi-bin/leave.bat" || true)
# The waiting copy, as Wine names the process: its own path, once the script has ended.
lingering() { pgrep -f "${work##*/}.cgi.lingerer\.exe.? --wait" || true; }
left=""
for _ in $(seq 1 100); do
  left=$(lingering)
  [[ -n "$left" ]] && break
  sleep 0.1
done
kill -INT "$server"
status=0
wait "$server" || status=$?
for _ in $(seq 1 50); do
  [[ -z "$(lingering)" ]] && break
  sleep 0.1
done
outlived=$(lingering)
[[ -z "$outlived" ]] || kill -KILL $outlived 2>/dev/null || true
wine reg delete "HKCU\\$KELVO_REGISTRY" /f >/dev/null 2>&1 || true
errors=$(cat "$work/run/ERROR.TXT" 2>/dev/null || true)
if [[ "$answer" != $'hello from Wine\r' || $status -ne 0 || "$errors" != $'-\r' || "$script" != $'left\r' ||
      -z "$left" || -n "$outlived" ]]; then
  echo "build-windows: Ctrl+C check failed: answer '$answer', status $status, ERROR.TXT '$errors'," \
    "script '$script', left running '$left', outlived the server '$outlived'" >&2
  exit 1
fi
echo "build-windows: kelvo.exe answered, ran a script and ended in order on Ctrl+C, ending what the script left running"

# The installer as an administrator meets it, in a Wine prefix of its own,
# made anew each time: the configuration it writes is the real
# HKEY_LOCAL_MACHINE of that prefix, which no other test sees, and a run
# that failed half-way leaves nothing for the next one.
wineserver -k >/dev/null 2>&1 || true
export WINEPREFIX="$root/$build/install-prefix"
rm -rf "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
setsid wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
unset KELVO_REGISTRY
# Silent, it ends once installed.
wine "$setup" /S </dev/null >/dev/null 2>&1
installed="$WINEPREFIX/drive_c/Program Files/Kelvo"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kelvo"
failures=()
for file in kelvo.exe kelvoctl.exe kelvoreg.exe README.txt www/index.html uninstall.exe; do
  [[ -f "$installed/$file" ]] || failures+=("installed: $file")
done
for link in "Kelvo Server.lnk" "Kelvo Control Panel.lnk"; do
  [[ -f "$menu/$link" ]] || failures+=("start menu: $link")
done
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvo'
wine reg query "$uninstall_key" /v DisplayName </dev/null 2>/dev/null | grep -q "Kelvo $version" ||
  failures+=("listed with the system's programs")
reg="$installed/kelvoreg.exe"
server_key='HKLM\Software\Dravent\Kelvo Server'
query() { wine "$reg" query "$server_key\\$1" "$2" </dev/null 2>/dev/null | tr -d '\r'; }
[[ "$(query 'Directory Mappings\/' 'Local Directory')" == 'C:\Program Files\Kelvo\www\' ]] ||
  failures+=("the mapping of /: $(query 'Directory Mappings\/' 'Local Directory')")
[[ "$(query Logs 'Log Path')" == 'C:\Program Files\Kelvo\logs\' ]] || failures+=("the log folder")
[[ "$(query MIME 'Number of Types')" == 12 ]] || failures+=("the panel's defaults")
# Port 80 as the installer wrote it when it is free; else a free one.
port=80
if ! python3 -c 'import socket; socket.socket().bind(("", 80))' 2>/dev/null; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
  echo "build-windows: port 80 is taken here: the installed server listens on $port"
  wine "$reg" set "$server_key\\HTTPD" 'Port Number' "$port" </dev/null
fi
wine "$installed/kelvo.exe" --check </dev/null >"$work/check.txt" 2>&1 || failures+=("kelvo.exe --check: $(cat "$work/check.txt")")
# kelvo.exe from the installed folder, started where its shortcut starts it.
(cd "$installed/logs" && exec wine "$installed/kelvo.exe") </dev/null &
server=$!
answer=""
for _ in $(seq 1 150); do
  answer=$(curl -s -L --max-time 2 "http://127.0.0.1:$port/" || true)
  [[ -n "$answer" ]] && break
  sleep 0.1
done
[[ "$answer" == "$(cat packaging/welcome/index.html)" ]] || failures+=("the welcome page: '${answer:0:80}'")
kill -INT "$server"
wait "$server" || true
[[ -f "$installed/logs/ERROR.TXT" ]] || failures+=("ERROR.TXT in the logs folder")
# The control panel from the installed folder, on the same configuration,
# once the server has ended: the desktop it made without a display would be
# the panel's too.
KELVO_INSTALLED_DIR='C:\Program Files\Kelvo' KELVO_BIN="$root/$build/bin" KELVO_SOURCE="$root" \
  WINEDLLOVERRIDES="mscoree,mshtml=" xvfb-run -a -s "-screen 0 1024x768x24" timeout 120 \
  wine "$build/tests/control_panel_win32_tests.exe" --gtest_filter='KelvoctlExe.InstalledPanel*' </dev/null \
  >"$work/panel.txt" 2>&1 && grep -q '\[  PASSED  \] 1 test' "$work/panel.txt" ||
  failures+=("the control panel: $(tail -n 20 "$work/panel.txt")")
# The uninstaller runs on from a copy of itself, which removes the original last.
wine "$installed/uninstall.exe" /S </dev/null >/dev/null 2>&1
for _ in $(seq 1 300); do
  [[ -e "$installed/uninstall.exe" ]] || break
  sleep 0.1
done
for file in kelvo.exe kelvoctl.exe kelvoreg.exe README.txt www uninstall.exe; do
  [[ ! -e "$installed/$file" ]] || failures+=("left after uninstalling: $file")
done
[[ ! -e "$menu" ]] || failures+=("the start menu's folder is left")
wine reg query "$uninstall_key" </dev/null >/dev/null 2>&1 && failures+=("still listed with the system's programs")
wine reg query "$server_key\\Logs" /v 'Log Path' </dev/null >/dev/null 2>&1 || failures+=("the configuration went")
[[ -f "$installed/logs/HTTPD Common Log.txt" ]] || failures+=("the logs went")
wineserver -k >/dev/null 2>&1 || true
if [[ ${#failures[@]} -gt 0 ]]; then
  printf 'build-windows: installer check failed: %s\n' "${failures[@]}" >&2
  exit 1
fi
rm -rf "$WINEPREFIX"
echo "build-windows: the installer installed silently, kelvo.exe served its welcome page, the panel opened on it, and the uninstaller kept only the configuration and the logs"
