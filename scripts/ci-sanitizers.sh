#!/usr/bin/env bash
# Builds and runs the tests under AddressSanitizer with UndefinedBehaviorSanitizer
# (everything, the Qt tests included) and the server's tests under
# ThreadSanitizer (Debian's Qt is not instrumented, so the control panel stays
# out). One report of any kind fails the run.
#
#   scripts/ci-sanitizers.sh [address|thread]...   (both when none is given)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
kinds=("$@")
[[ ${#kinds[@]} -gt 0 ]] || kinds=(address thread)

# Any report ends the process with status 86, which fails its test. ASan,
# LSan and TSan also write their reports to files, printed at the end; UBSan
# writes to standard error, which ctest shows, and the end-to-end harness
# fails a test whose server printed a report.
run_suite() {
  local kind=$1 folder=$2
  shift 2
  local reports="$root/$folder/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local common="halt_on_error=1:exitcode=86:log_path=$reports/report"
  export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
  export UBSAN_OPTIONS="$common:print_stacktrace=1"
  export TSAN_OPTIONS="$common:second_deadlock_stack=1"
  export QT_QPA_PLATFORM=offscreen

  local started=$SECONDS
  echo "ci-sanitizers: building $folder ($kind)"
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE="$kind" -DKELVO_BUILD_BENCH=OFF \
    "$@" >/dev/null
  cmake --build "$folder" -j"$jobs" >"$folder/build.log" 2>&1 || { tail -n 50 "$folder/build.log"; return 1; }
  echo "ci-sanitizers: built $folder in $((SECONDS - started)) s; running its tests"
  started=$SECONDS
  local status=0
  (cd "$folder" && ctest --output-on-failure --timeout 600 -j"$jobs") || status=1
  echo "ci-sanitizers: tests of $folder took $((SECONDS - started)) s"
  if compgen -G "$reports/report*" >/dev/null; then
    echo "ci-sanitizers: $kind reports:"
    cat "$reports"/report*
    status=1
  fi
  return $status
}

status=0
for kind in "${kinds[@]}"; do
  case $kind in
    # GCC 12 warns falsely inside libstdc++'s <regex> and <functional> once
    # the sanitizers instrument them; those warnings stay shown, not fatal.
    address)
      run_suite address build-asan \
        -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all -Wno-error=maybe-uninitialized" || status=1 ;;
    thread)
      run_suite thread build-tsan -DKELVO_BUILD_QT=OFF \
        -DCMAKE_CXX_FLAGS="-Wno-error=maybe-uninitialized" || status=1 ;;
    *) echo "ci-sanitizers: unknown sanitizer $kind" >&2; exit 2 ;;
  esac
done
exit $status
