#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite: GoogleTest internals, then pytest, then
# both again built with the sanitizers (scripts/sanitized_tests.sh), then the tests on the OptiX
# emulator built with ThreadSanitizer (scripts/tsan_tests.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"

# Vulkan tests may skip only on a machine without any ray-query device; here a skip fails.
# DORV_REQUIRE_VULKAN=0 allows the skips on such a machine.
export DORV_REQUIRE_VULKAN="${DORV_REQUIRE_VULKAN:-1}"

echo "[test] C++ tests"
"$ROOT/.venv/bin/ctest" --test-dir "$ROOT/build/py" --output-on-failure -j "$(nproc)"

echo "[test] Python tests"
cd "$ROOT"
"$ROOT/.venv/bin/python" -m pytest -q "$@"

# DORV_SANITIZERS=0 skips these passes in local loops; CI always runs them.
if [ "${DORV_SANITIZERS:-1}" != 0 ]; then
  echo "[test] the suite again under AddressSanitizer and UndefinedBehaviorSanitizer"
  bash "$ROOT/scripts/sanitized_tests.sh" "$@"
  echo "[test] the tests on the OptiX emulator again under ThreadSanitizer"
  bash "$ROOT/scripts/tsan_tests.sh"
fi
