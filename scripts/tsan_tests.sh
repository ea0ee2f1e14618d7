#!/usr/bin/env bash
# Builds the GoogleTest binaries that run on the OptiX stand-in with ThreadSanitizer, in a build
# tree of their own (build/tsan), and runs them. The emulator runs a launch's indices on several
# threads, so a device program that writes memory other indices write without an atomic is
# reported as a data race; any report fails the run. Run by scripts/test.sh after the other
# passes; needs the .venv that scripts/setup.sh makes. Extra arguments go to every test binary
# (--gtest_filter=..., say).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$ROOT/build/tsan"
say() { printf '[tsan] %s\n' "$*"; }

source "$ROOT/scripts/sanitizer_tree.sh"
configure_sanitized_tree "$BUILD_DIR" "-fsanitize=thread -fno-omit-frame-pointer"
say "building the emulator's tests (incremental)"
"$ROOT/.venv/bin/cmake" --build "$BUILD_DIR" --target dorv_emulator_tests -j "$(nproc)"

# A report ends its process with exit code 66. Memory is mapped without address randomisation:
# some kernels randomise more address bits than this ThreadSanitizer's fixed layout allows.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4"
export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$ROOT/scripts/tsan_suppressions.txt"
LOGS="$BUILD_DIR/logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
# Tests capture the standard error descriptor, so a report written there by a process that then
# ends would be lost: reports go to files (one per process), shown below.
export TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$LOGS/report"
mapfile -t tests < "$BUILD_DIR/emulator_tests.txt"
say "running ${#tests[@]} test binaries"
run_one() {
  local test="$1"
  shift
  local log="$LOGS/$(basename "$test").log"
  if setarch "$(uname -m)" -R "$test" --gtest_brief=1 "$@" >"$log" 2>&1; then
    return 0
  fi
  echo "[tsan] error: $(basename "$test") failed; its output:" >&2
  cat "$log" >&2
  return 1
}
export -f run_one
export LOGS
status=0
printf '%s\n' "${tests[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$@" || status=1
mapfile -t reports < <(ls "$LOGS"/report.* 2>/dev/null || true)
if [ "${#reports[@]}" -gt 0 ]; then
  cat "${reports[@]}" >&2
  echo "[tsan] error: ThreadSanitizer reports above" >&2
  status=1
elif [ "$status" -ne 0 ]; then
  echo "[tsan] error: a failing test above" >&2
fi
exit "$status"
