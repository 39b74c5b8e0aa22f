#!/bin/sh
# Takes the five screenshots of the control panel shown in the README: the
# real window under Xvfb with a window manager (openbox), on a demo registry.
# Needs xvfb, openbox, xdotool and imagemagick; run from the repository root
# after a build. Writes docs/kelvoctl-<page>.png; with "win32", the Windows
# window under Wine (after scripts/build-windows.sh) to docs/kelvoctl-win32-<page>.png.
set -eu
skin=${1:-qt}
display=${SCREENSHOT_DISPLAY:-:57}
work=$(mktemp -d)
panel=""
wm=""
xvfb=""
trap 'kill $panel $wm $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
root='HKEY_LOCAL_MACHINE\Software\Dravent\Kelvo Server'
# The demo's folders as a .reg file's quotes write them.
if [ "$skin" = win32 ]; then
    errors='C:\\KELVO\\ERROR\\' temp='C:\\KELVO\\TEMP\\' logs='C:\\KELVO\\LOGS\\'
    www='C:\\KELVO\\WWW\\' cgi='C:\\KELVO\\CGI-BIN\\' private='C:\\KELVO\\PRIVATE\\'
else
    errors=/srv/kelvo/error/ temp=/srv/kelvo/temp/ logs=/srv/kelvo/logs/
    www=/srv/kelvo/www/ cgi=/srv/kelvo/cgi-bin/ private=/srv/kelvo/private/
fi
cat > "$work/demo.reg" <<REG
REGEDIT4

[$root\\HTTPD]
"Port Number"="8080"
"Error Message Path"="$errors"
"Temp Directory"="$temp"

[$root\\Logs]
"Log Path"="$logs"

[$root\\Directory Mappings]
"Number of Directories"="3"

[$root\\Directory Mappings\\/]
"Local Directory"="$www"
"Authorized User"="Anyone"
"Allow Directory Listings"="1"
"Scripting"="None"
"Authorized Location"="Anywhere"

[$root\\Directory Mappings\\/cgi-bin/]
"Local Directory"="$cgi"
"Authorized User"="Anyone"
"Allow Directory Listings"="0"
"Scripting"="CGI"
"Authorized Location"="Anywhere"

[$root\\Directory Mappings\\/private/]
"Local Directory"="$private"
"Authorized User"="demo"
"Allow Directory Listings"="0"
"Scripting"="None"
"Authorized Location"="Class C Subnet"

[$root\\Users]
"Number of Users"="1"

[$root\\Users\\demo]
"Password"="\$argon2id\$v=19\$m=19456,t=2,p=1\$demo"

[$root\\Groups]
"Number of Groups"="1"

[$root\\Groups\\staff]
"Number of Members"="1"

[$root\\Groups\\staff\\Members\\demo]
REG
if [ "$skin" = win32 ]; then
    # A private tree below HKEY_CURRENT_USER of the Windows build's Wine prefix.
    export WINEPREFIX="$(pwd)/build-win32/wineprefix" WINEARCH=win32 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export KELVO_REGISTRY="Software\\Kelvo Screenshots"
    wine reg delete "HKCU\\$KELVO_REGISTRY" /f >/dev/null 2>&1 || true
    DISPLAY= wine build-win32/bin/kelvoreg.exe import "$(winepath -w "$work/demo.reg")"
    start_panel() { wine build-win32/bin/kelvoctl.exe >/dev/null 2>&1 & panel=$!; }
    prefix=docs/kelvoctl-win32
else
    export KELVO_REGISTRY="$work/hklm.reg"
    build/bin/kelvoreg import "$work/demo.reg"
    start_panel() { QT_QPA_PLATFORM=xcb build/bin/kelvoctl >/dev/null 2>&1 & panel=$!; }
    prefix=docs/kelvoctl
fi
Xvfb "$display" -screen 0 800x600x24 -dpi 96 >/dev/null 2>&1 & xvfb=$!
export DISPLAY="$display"
sleep 1
openbox >/dev/null 2>&1 & wm=$!
sleep 1
start_panel
window=""
for _ in $(seq 50); do
    window=$(xdotool search --onlyvisible --name '^Kelvo! Server Control$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "screenshots: the window did not appear" >&2; exit 1; }
xdotool windowactivate --sync "$window"
for page in general:g logs:l paths:p users:u mime:m; do
    name=${page%%:*}
    key=${page#*:}
    xdotool key --window "$window" "alt+$key"
    sleep 0.3
    if [ "$name" = paths ]; then
        # Show the last mapping in the fields: a click on its row.
        xdotool mousemove --window "$window" 40 83 click 1
    fi
    if [ "$name" = users ]; then
        # Show the user: its password box says a password is set.
        xdotool mousemove --sync --window "$window" 250 62 click 1
    fi
    sleep 0.5
    import -window "$window" -frame "$prefix-$name.png"
done
if [ "$skin" = win32 ]; then
    kill $panel 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    DISPLAY= wine reg delete "HKCU\\$KELVO_REGISTRY" /f >/dev/null 2>&1 || true
fi
