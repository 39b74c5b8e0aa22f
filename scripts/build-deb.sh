#!/usr/bin/env bash
# Builds the Debian package: kelvo, kelvoreg and kelvoctl with the service,
# the logrotate file, the README and the welcome page, from the Release build
# that ./test.sh makes in build/. Prints the package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
./scripts/install-deps.sh

build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelvo kelvoreg kelvoctl >/dev/null

version=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$build/generated/common/version.h")
arch=$(dpkg --print-architecture)
work="$top/$build/deb"
root="$work/root"
rm -rf "$work"
mkdir -p "$root"
DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >/dev/null

mkdir "$root/DEBIAN"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$root/DEBIAN/$script"
done
# Purge removes the welcome page only while it is the one the package put there.
welcome=$(sha256sum packaging/welcome/index.html | cut -d' ' -f1)
sed -i "s/@KELVO_WELCOME_SHA256@/$welcome/" "$root/DEBIAN/postrm"
echo /etc/logrotate.d/kelvo >"$root/DEBIAN/conffiles"

# The libraries' packages, as dpkg-shlibdeps finds them, and what the
# maintainer scripts run.
mkdir -p "$work/shlibs/debian"
touch "$work/shlibs/debian/control"
libraries=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root"/usr/bin/kelvo "$root"/usr/bin/kelvoreg \
  "$root"/usr/bin/kelvoctl 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
cat >"$root/DEBIAN/control" <<CONTROL
Package: kelvo
Version: $version
Architecture: $arch
Maintainer: Kelvo developers <kelvo@localhost>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $libraries, adduser, init-system-helpers (>= 1.54~)
Section: httpd
Priority: optional
Description: small HTTP/1.0 web server with its control panel
 Kelvo serves files from folders mapped to URL paths, lists folders, runs
 CGI and WinCGI programs, restricts a folder to a user or group with Basic
 authentication and keeps a common, a count and a reference log. kelvoctl is
 its control panel, kelvoreg its configuration from the command line.
 .
 The package runs it as the service kelvo.service, as the user kelvo, with
 a first configuration in /etc/kelvo/hklm.reg serving /var/www/kelvo.
CONTROL

package="$top/$build/kelvo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$package" >/dev/null
echo "$package"
