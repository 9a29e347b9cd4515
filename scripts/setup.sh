#!/usr/bin/env bash
# Installs everything a fresh machine needs to build and test the project.
# Safe to run again: it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential pkg-config ccache
  clang libclang-rt-14-dev
  libgtest-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libopencv-dev libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev
  libpq-dev postgresql
  xvfb libx11-6 libxtst6 chromium chromium-driver
)
PIP_PACKAGES=(
  "pybind11>=3.0,<4" "scikit-build-core>=0.10" "cmake>=3.26" ninja
  pytest pytest-timeout pytest-xdist pytest-asyncio numpy onnx onnxruntime selenium mypy
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
if ! "$PY" - <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
need = {"pybind11": (3, 0), "scikit_build_core": (0, 10), "pytest": (0,), "pytest_timeout": (0,), "pytest_xdist": (3, 0), "pytest_asyncio": (0,), "numpy": (0,), "onnx": (0,), "onnxruntime": (0,), "selenium": (0,), "mypy": (1, 0), "ninja": (0,), "cmake": (3, 26)}
for name, least in need.items():
    try:
        v = tuple(int(x) for x in md.version(name).split(".")[:2] if x.isdigit())
    except md.PackageNotFoundError:
        sys.exit(1)
    if v < least:
        sys.exit(1)
PYEOF
then
  echo "setup: installing Python packages"
  "$PY" -m pip install -q "${PIP_PACKAGES[@]}"
fi
echo "setup: done"
