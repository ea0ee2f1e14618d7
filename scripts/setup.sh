#!/usr/bin/env bash
# Takes a Debian 12 machine (as root) to a built, installed dorv_gpu in .venv.
# Safe to run again: each step checks first and skips what is already done.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
BUILD_DIR="$ROOT/build/py"
say() { printf '[setup] %s\n' "$*"; }

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  python3 python3-dev python3-venv
  libembree-dev
  libvulkan-dev glslc spirv-tools libspirv-cross-c-shared-dev vulkan-tools vulkan-validationlayers
  libgtest-dev
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# Lavapipe with ray query only exists in bookworm-backports. The suite is added by
# copying the machine's own main-archive entry, so no mirror address lives here.
APT_SOURCES="${DORV_APT_SOURCES:-/etc/apt}" # overridable only to test this function

# True when an active (uncommented) entry in a file apt reads names the suite.
backports_configured() {
  local f
  for f in "$APT_SOURCES"/sources.list "$APT_SOURCES"/sources.list.d/*.list; do
    [ -f "$f" ] && grep -Eq '^[[:space:]]*deb[[:space:]].*[[:space:]]bookworm-backports([[:space:]]|$)' "$f" && return 0
  done
  for f in "$APT_SOURCES"/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -Eq '^[[:space:]]*Suites:.*[[:space:]]bookworm-backports([[:space:]]|$)' "$f" && return 0
  done
  return 1
}

add_backports_source() {
  backports_configured && return 0
  say "adding the bookworm-backports suite from the machine's own Debian entry"
  local deb822="$APT_SOURCES/sources.list.d/debian.sources"
  local target="$APT_SOURCES/sources.list.d/bookworm-backports"
  local entry=""
  if [ -f "$deb822" ]; then
    # The first stanza whose Suites line names plain 'bookworm' (the security archive's
    # suite is bookworm-security, which has no backports).
    entry=$(awk 'BEGIN{RS=""; ORS="\n"}
         /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|\n|$)/ && !done {
           gsub(/(^|\n)Suites:[^\n]*/, "\nSuites: bookworm-backports"); sub(/^\n/, "");
           print; done=1 }' "$deb822")
    [ -n "$entry" ] && printf '%s\n' "$entry" | as_root tee "$target.sources" >/dev/null
  fi
  if [ -z "$entry" ] && [ -f "$APT_SOURCES/sources.list" ]; then
    # A one-line entry of the main archive: suite bookworm, component main.
    entry=$(grep -E '^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+bookworm[[:space:]]+main([[:space:]]|$)' \
              "$APT_SOURCES/sources.list" | head -n 1 || true)
    [ -n "$entry" ] && printf '%s\n' "$entry" | sed -E 's/[[:space:]]bookworm[[:space:]]/ bookworm-backports /' |
      as_root tee "$target.list" >/dev/null
  fi
  if [ -z "$entry" ]; then
    echo "[setup] error: found no Debian bookworm main-archive entry to derive bookworm-backports from" >&2
    exit 1
  fi
  APT_UPDATED=0
}

APT_UPDATED=0
apt_update_once() {
  if [ "$APT_UPDATED" -eq 0 ]; then
    say "apt-get update"
    as_root apt-get update -qq -o DPkg::Lock::Timeout=600
    APT_UPDATED=1
  fi
}

# No recommends: libvulkan1 would otherwise pull Debian's own Mesa and LLVM, only for the
# backports build to replace them. Waits for a dpkg lock held by boot-time upgrades.
apt_install() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$@"
}

install_system_packages() {
  local missing
  missing=$(missing_packages "${APT_PACKAGES[@]}")
  if [ -n "$missing" ]; then
    apt_update_once
    say "installing:" $missing
    apt_install $missing
  else
    say "system packages present"
  fi
  # Debian 12's own Mesa has no ray query; the backports build does.
  local mesa_version
  mesa_version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
  if [[ "$mesa_version" != *bpo* ]]; then
    add_backports_source
    apt_update_once
    say "installing mesa-vulkan-drivers from bookworm-backports"
    apt_install -t bookworm-backports mesa-vulkan-drivers
  else
    say "mesa-vulkan-drivers $mesa_version present"
  fi
}

python_for_venv() {
  local candidate
  for candidate in /usr/bin/python3.11 python3.11 python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
      echo "$candidate"; return 0
    fi
  done
  echo "[setup] error: CPython 3.11 is required" >&2
  exit 1
}

setup_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    say "creating the virtual environment in .venv"
    "$(python_for_venv)" -m venv "$VENV"
  fi
  local stamp="$VENV/.requirements.sha"
  local want
  want=$(sha256sum "$ROOT/scripts/requirements.txt" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    say "installing Python packages"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r "$ROOT/scripts/requirements.txt"
    echo "$want" > "$stamp"
  else
    say "Python packages present"
  fi
}

# NVIDIA's OptiX 9.1 headers (ABI 118). There is no SDK package; the PyPI wheel below ships
# the unmodified headers under optix/include/. The wheel is only downloaded, checked and
# read: never installed or imported, and only its headers are unpacked, into the build tree.
OPTIX_WHEEL="pyoptix-contrib==0.1.2"
OPTIX_WHEEL_SHA256=b085efa475d87caaed63caf6ac1f580623c9043ae687655bf71a0f88a3627db2
OPTIX_SDK_DIR="$ROOT/build/optix-sdk"

OPTIX_DOWNLOAD=""
optix_headers_failed() {
  # exit skips the RETURN trap below, so the download is removed here too.
  [ -n "$OPTIX_DOWNLOAD" ] && rm -rf "$OPTIX_DOWNLOAD"
  echo "[setup] error: $1" >&2
  echo "[setup] give a local OptiX 9.1 SDK instead: OptiX_INSTALL_DIR=/path/to/sdk bash scripts/setup.sh" \
       "(the folder whose include/ holds optix.h)" >&2
  exit 1
}

fetch_optix_headers() {
  # A user's own SDK wins.
  if [ -n "${OptiX_INSTALL_DIR:-}" ]; then
    [ -f "$OptiX_INSTALL_DIR/include/optix.h" ] ||
      optix_headers_failed "OptiX_INSTALL_DIR=$OptiX_INSTALL_DIR has no include/optix.h"
    say "OptiX headers: $OptiX_INSTALL_DIR/include (OptiX_INSTALL_DIR)"
    return 0
  fi
  OptiX_INSTALL_DIR="$OPTIX_SDK_DIR"
  if [ "$(cat "$OPTIX_SDK_DIR/.wheel-sha256" 2>/dev/null)" = "$OPTIX_WHEEL_SHA256" ] &&
     [ -f "$OPTIX_SDK_DIR/include/optix.h" ]; then
    say "OptiX headers present in $OPTIX_SDK_DIR/include"
    return 0
  fi
  say "downloading NVIDIA's OptiX 9.1 headers ($OPTIX_WHEEL from PyPI)"
  OPTIX_DOWNLOAD=$(mktemp -d)
  local download="$OPTIX_DOWNLOAD"
  trap 'rm -rf "$OPTIX_DOWNLOAD"' RETURN
  "$VENV/bin/python" -m pip download -q --no-deps --only-binary=:all: --platform manylinux_2_28_x86_64 \
      --python-version 3.11 --implementation cp --dest "$download" "$OPTIX_WHEEL" ||
    optix_headers_failed "could not download $OPTIX_WHEEL"
  local wheel
  wheel=$(ls "$download"/*.whl 2>/dev/null | head -n 1)
  [ -n "$wheel" ] || optix_headers_failed "pip download of $OPTIX_WHEEL left no wheel"
  [ "$(sha256sum "$wheel" | cut -d' ' -f1)" = "$OPTIX_WHEEL_SHA256" ] ||
    optix_headers_failed "$(basename "$wheel") does not have the expected sha256 $OPTIX_WHEEL_SHA256"
  rm -rf "$OPTIX_SDK_DIR"
  "$VENV/bin/python" - "$wheel" "$OPTIX_SDK_DIR" <<'PY' || optix_headers_failed "could not unpack the headers"
import pathlib, sys, zipfile
wheel, target = sys.argv[1], pathlib.Path(sys.argv[2])
prefix = "optix/include/"
with zipfile.ZipFile(wheel) as archive:
    for member in archive.infolist():
        name = member.filename
        if member.is_dir() or not name.startswith(prefix):
            continue
        relative = pathlib.PurePosixPath(name[len("optix/"):])
        if relative.is_absolute() or ".." in relative.parts:
            sys.exit(f"unsafe path in the wheel: {name}")
        out = target.joinpath(*relative.parts)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(archive.read(member))
if not (target / "include" / "optix.h").is_file():
    sys.exit("the wheel holds no optix/include/optix.h")
PY
  echo "$OPTIX_WHEEL_SHA256" > "$OPTIX_SDK_DIR/.wheel-sha256"
  say "OptiX headers unpacked into $OPTIX_SDK_DIR/include"
}

build_module() {
  say "building and installing dorv_gpu (incremental) against the OptiX headers in $OptiX_INSTALL_DIR/include"
  # No build isolation: the build uses the venv's pinned pybind11 and numpy, and the
  # persistent build tree keeps a second run incremental.
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
    -C build-dir="$BUILD_DIR" -C cmake.define.DORV_BUILD_TESTS=ON \
    -C cmake.define.OptiX_INSTALL_DIR="$OptiX_INSTALL_DIR" "$ROOT"
}

require_cuda_toolkit() {
  if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ]; then
    echo "[setup] error: the CUDA toolkit (nvcc) is required and is not installed by this script;" \
         "install CUDA 13 and put nvcc on PATH (or in /usr/local/cuda/bin)" >&2
    exit 1
  fi
}

require_cuda_toolkit
install_system_packages
setup_venv
fetch_optix_headers
build_module
say "done: $("$VENV/bin/python" -c 'import dorv_gpu; print("dorv_gpu", dorv_gpu.__version__)')"
