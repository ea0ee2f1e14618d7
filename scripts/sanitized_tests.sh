#!/usr/bin/env bash
# Builds the module and the GoogleTest binaries with AddressSanitizer and UndefinedBehaviorSanitizer
# in a second build tree (build/sanitize), then runs the whole suite under them. Any sanitizer
# report ends its process with a failure. Run by scripts/test.sh after the normal suite; needs
# the .venv that scripts/setup.sh makes. Extra arguments go to pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$ROOT/build/sanitize"
PYTHON="$ROOT/.venv/bin/python"
say() { printf '[sanitize] %s\n' "$*"; }

source "$ROOT/scripts/sanitizer_tree.sh"
configure_sanitized_tree "$BUILD_DIR" "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
say "building (incremental)"
"$ROOT/.venv/bin/cmake" --build "$BUILD_DIR" -j "$(nproc)"

# A report aborts the process; UBSan stops at the first finding (-fno-sanitize-recover too).
export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan_suppressions.txt:print_suppressions=0"

say "C++ tests (leaks reported, apart from the embedded interpreter's own)"
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1" \
  "$ROOT/.venv/bin/ctest" --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

# The interpreter is not built with the sanitizers: the runtime is preloaded ahead of it, with
# libstdc++ so that C++ exceptions are intercepted from the start, and the interpreter's own
# leaks are not reported. The sanitized module comes first on the path, for child processes too.
say "Python tests"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
# A failed allocation (numpy copying a vast broadcast view, say) raises MemoryError as it
# does without the sanitizers, instead of ending the process.
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0:allocator_may_return_null=1"
export PYTHONPATH="$BUILD_DIR/module${PYTHONPATH:+:$PYTHONPATH}"
module=$("$PYTHON" -c 'import dorv_gpu; print(dorv_gpu.__file__)')
case "$module" in
  "$BUILD_DIR"/*) ;;
  *) echo "[sanitize] error: imported $module instead of the sanitized module" >&2; exit 1 ;;
esac
# pytest captures the standard error descriptor, so a report written there by a process that
# then ends would be lost. AddressSanitizer reports go to files instead (one per process, child
# processes included), shown here; any of them fails the run. UndefinedBehaviorSanitizer (as
# GCC builds it beside AddressSanitizer) writes only to standard error: it aborts, so that
# pytest names the test that was running.
REPORTS="$BUILD_DIR/reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:abort_on_error=1"
cd "$ROOT"
status=0
"$PYTHON" -m pytest -q "$@" || status=$?
# Files holding only warnings (an allocation refused on purpose, as MemoryError) are no reports.
mapfile -t reports < <(grep -l "ERROR: " "$REPORTS"/* 2>/dev/null || true)
if [ "${#reports[@]}" -gt 0 ]; then
  cat "${reports[@]}" >&2
  echo "[sanitize] error: AddressSanitizer reports above" >&2
  status=1
elif [ "$status" -ne 0 ]; then
  echo "[sanitize] error: the suite failed under the sanitizers; if it was aborted, run the test named" \
       "above again with -s to see the report" >&2
fi
exit "$status"
