#!/usr/bin/env bash
# Cross-builds kelvo.exe and kelvoreg.exe for 32-bit Windows into
# build-win32/bin/. With --test, also runs the Windows test programs under Wine.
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
packages=(g++-mingw-w64-i686 libgcrypt-mingw-w64-dev wine wine32:i386 xvfb xauth libgtest-dev cmake)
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

[[ $run_tests -eq 1 ]] || exit 0

# A Wine prefix of our own (32-bit, so the registry has one view), kept
# between runs: making one takes a while.
export WINEPREFIX=${KELVO_WINEPREFIX:-$root/$build/wineprefix}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# The tests run headless: a message box returns at once, the icon call fails.
unset DISPLAY WAYLAND_DISPLAY
# A wineserver started detached first: otherwise each program waits seconds
# on the pipe the first one inherited.
setsid wineserver -p </dev/null >/dev/null 2>&1 &
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 300
