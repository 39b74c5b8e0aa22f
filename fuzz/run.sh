#!/usr/bin/env bash
# Runs a fuzz target (or all of them side by side) for a given time:
#   fuzz/run.sh TARGET SECONDS      fuzz/run.sh all SECONDS
# Builds the targets with clang and libFuzzer (address and undefined-behaviour
# sanitizers) in build-fuzz/, starts from the committed corpus in
# fuzz/corpus/TARGET plus what earlier runs found (build-fuzz/corpus/TARGET),
# and stores every crash, hang or leak input in fuzz/findings/TARGET/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=(request_parser http_date basic_auth path_resolution cgi_headers hive_parser profile_reader)

usage() {
  echo "usage: fuzz/run.sh TARGET|all SECONDS (targets: ${targets[*]})" >&2
  exit 2
}
[[ $# -eq 2 && "$2" =~ ^[0-9]+$ ]] || usage
if [[ "$1" == all ]]; then
  chosen=("${targets[@]}")
else
  [[ " ${targets[*]} " == *" $1 "* ]] || usage
  chosen=("$1")
fi
seconds="$2"

"$root/scripts/install-deps.sh"
build="$root/build-fuzz"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVO_BUILD_QT=OFF -DKELVO_BUILD_BENCH=OFF -DKELVO_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --target "${chosen[@]/#/fuzz_}" >/dev/null

# The longest input worth trying: a little past the buffers each target crosses.
max_len() {
  case "$1" in
    request_parser) echo 20000 ;;  # past the 16384-byte receive buffer
    cgi_headers) echo 8192 ;;
    hive_parser) echo 16384 ;;
    path_resolution) echo 1200 ;;  # past the 1024-byte collapsed path
    http_date) echo 128 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
pids=()
for target in "${chosen[@]}"; do
  findings="$root/fuzz/findings/$target"
  work="$build/corpus/$target"
  mkdir -p "$findings" "$work"
  touch "$build/$target.started"
  dictionary=()
  [[ -f "$root/fuzz/dict/$target.dict" ]] && dictionary=(-dict="$root/fuzz/dict/$target.dict")
  (
    cd "$build"
    "$build/fuzz/fuzz_$target" "$work" "$root/fuzz/corpus/$target" "${dictionary[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$target")" \
      -artifact_prefix="$findings/" -print_final_stats=1 \
      -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 >"$build/$target.log" 2>&1
  ) &
  pids+=($!)
  echo "fuzz: $target for ${seconds}s (log: build-fuzz/$target.log)"
done

status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
# A run goes on after a fault (each input runs in a child), so faults are
# told by the inputs stored, not by the exit status alone.
for target in "${chosen[@]}"; do
  runs=$(grep -oE "^#[0-9]+" "$build/$target.log" | tail -1 | tr -d '#' || true)
  found=$(find "$root/fuzz/findings/$target" -type f -newer "$build/$target.started" | wc -l)
  echo "fuzz: $target: ${runs:-0} runs, ${found} new fault input(s) in fuzz/findings/$target/"
  [[ $found -eq 0 ]] || status=1
done
exit $status
