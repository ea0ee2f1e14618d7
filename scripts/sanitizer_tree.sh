# Sourced by the sanitizer passes (scripts/sanitized_tests.sh, scripts/tsan_tests.sh).
# configure_sanitized_tree DIR FLAGS: configures a build tree of the tests whose C++ code is
# compiled and linked with FLAGS, once; later runs build into it incrementally.
configure_sanitized_tree() {
  local dir="$1" flags="$2"
  [ -f "$dir/CMakeCache.txt" ] && return 0
  say "configuring $dir"
  "$ROOT/.venv/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORV_BUILD_TESTS=ON -DPython_EXECUTABLE="$ROOT/.venv/bin/python" \
    -DOptiX_INSTALL_DIR="${OptiX_INSTALL_DIR:-$ROOT/build/optix-sdk}" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
}
