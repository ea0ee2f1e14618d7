#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite: GoogleTest internals, then pytest, then the
# CPU-backend pytest and GoogleTest tests again with Embree held at its AVX2 kernels, then
# GoogleTest and pytest again built with the sanitizers (scripts/sanitized_tests.sh), then the
# tests on the OptiX emulator built with ThreadSanitizer (scripts/tsan_tests.sh).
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

# Embree rounds a hit in the last bits as the CPU's vector kernels do, so a test that holds only
# with AVX-512 kernels passes here and fails elsewhere. The CPU-backend tests run once more with
# Embree held at its AVX2 kernels (SSE4.2 on a CPU without AVX2), so that every machine meets
# what one without AVX-512 meets (docs/cpu.md).
# These are the CPU test files and the CPU cases of those that compare what each backend traces;
# left out are the Vulkan cases, and the tests that wait on the clock (signals, progress), check
# refused input or bindings, or exit the interpreter, which trace nothing they compare.
HELD_ISA=isa=avx2
grep -qw avx2 /proc/cpuinfo || HELD_ISA=isa=sse4.2
CPU_TESTS=(tests/test_cpu_*.py tests/test_scene_api.py tests/test_conventions.py tests/test_camera_conventions.py
           tests/test_rpv_lobes.py tests/test_run_checks.py tests/test_changed_scene.py tests/test_periodic_tile.py
           tests/test_level_rays.py tests/test_thermal_kirchhoff.py)
echo "[test] the CPU-backend tests again with Embree held at DORV_EMBREE_CONFIG=$HELD_ISA"
DORV_EMBREE_CONFIG="$HELD_ISA" "$ROOT/.venv/bin/python" -m pytest -q -m "not vulkan and not realtime" "${CPU_TESTS[@]}"
# The GoogleTest binaries of the CPU backend and of the OptiX emulator, which traces on Embree
# too, held likewise; the Vulkan suites trace on lavapipe and are left out. ctest finds no test
# in silence unless told otherwise.
echo "[test] the C++ tests but the Vulkan ones again with Embree held at DORV_EMBREE_CONFIG=$HELD_ISA"
DORV_EMBREE_CONFIG="$HELD_ISA" "$ROOT/.venv/bin/ctest" --test-dir "$ROOT/build/py" --output-on-failure \
  --no-tests=error -j "$(nproc)" -E '[Vv]ulkan'

# DORV_SANITIZERS=0 skips these passes in local loops; CI always runs them.
if [ "${DORV_SANITIZERS:-1}" != 0 ]; then
  echo "[test] the suite again under AddressSanitizer and UndefinedBehaviorSanitizer"
  bash "$ROOT/scripts/sanitized_tests.sh" "$@"
  echo "[test] the tests on the OptiX emulator again under ThreadSanitizer"
  bash "$ROOT/scripts/tsan_tests.sh"
fi
