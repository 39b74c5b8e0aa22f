#!/bin/sh
# Takes the five screenshots of the control panel shown in the README: the
# real window under Xvfb with a window manager (openbox), on a demo hive.
# Needs xvfb, openbox, xdotool and imagemagick; run from the repository root
# after a build. Writes docs/kelvoctl-<page>.png.
set -eu
display=${SCREENSHOT_DISPLAY:-:57}
work=$(mktemp -d)
panel=""
wm=""
xvfb=""
trap 'kill $panel $wm $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
root='HKEY_LOCAL_MACHINE\Software\Dravent\Kelvo Server'
cat > "$work/demo.reg" <<REG
REGEDIT4

[$root\\HTTPD]
"Port Number"="8080"
"Error Message Path"="/srv/kelvo/error/"
"Temp Directory"="/srv/kelvo/temp/"

[$root\\Logs]
"Log Path"="/srv/kelvo/logs/"

[$root\\Directory Mappings]
"Number of Directories"="3"

[$root\\Directory Mappings\\/]
"Local Directory"="/srv/kelvo/www/"
"Authorized User"="Anyone"
"Allow Directory Listings"="1"
"Scripting"="None"
"Authorized Location"="Anywhere"

[$root\\Directory Mappings\\/cgi-bin/]
"Local Directory"="/srv/kelvo/cgi-bin/"
"Authorized User"="Anyone"
"Allow Directory Listings"="0"
"Scripting"="CGI"
"Authorized Location"="Anywhere"

[$root\\Directory Mappings\\/private/]
"Local Directory"="/srv/kelvo/private/"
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
export KELVO_REGISTRY="$work/hklm.reg"
build/bin/kelvoreg import "$work/demo.reg"
Xvfb "$display" -screen 0 800x600x24 -dpi 96 >/dev/null 2>&1 & xvfb=$!
export DISPLAY="$display"
sleep 1
openbox >/dev/null 2>&1 & wm=$!
sleep 1
QT_QPA_PLATFORM=xcb build/bin/kelvoctl >/dev/null 2>&1 & panel=$!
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
    import -window "$window" -frame "docs/kelvoctl-$name.png"
done
