#!/usr/bin/env bash
# Installs what building and testing veskdb needs, only when it is missing, then configures the
# build tree. Quiet and quick when everything is present. Meant to run as root on a Debian machine
# (or with sudo available); elsewhere install the listed packages by hand.
set -euo pipefail

debian_packages=(g++ make libroaring-dev libtbb-dev zlib1g-dev nlohmann-json3-dev libsqlite3-dev
                 libgtest-dev)
python_modules=(numpy pytest nanobind scikit_build_core)
python_packages=(numpy pytest nanobind scikit-build-core)
python=${PYTHON:-python3}

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

missing=()
for i in "${!python_modules[@]}"; do
  "$python" -c "import ${python_modules[$i]}" 2>/dev/null || missing+=("${python_packages[$i]}")
done
# CMake 3.18 or newer, from PyPI when the system's is missing or older.
if ! cmake_version=$(cmake --version 2>/dev/null | head -n1 | awk '{print $3}') ||
   [ "$(printf '%s\n' 3.18 "$cmake_version" | sort -V | head -n1)" != 3.18 ]; then
  missing+=(cmake)
fi
if ((${#missing[@]})); then
  echo "setup: installing Python packages: ${missing[*]}"
  "$python" -m pip install -q --disable-pip-version-check "${missing[@]}"
fi
