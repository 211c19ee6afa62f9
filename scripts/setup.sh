#!/usr/bin/env bash
# Installs what building and testing veskdb needs, only when it is missing, into the machine
# (Debian packages) and into the project's virtual environment .venv (Python packages), so that
# it works the same with a pyenv interpreter and with Debian's own python3, which refuses
# `pip install` outside a virtual environment. Quiet and quick when everything is present.
# Meant to run as root on a Debian machine (or with sudo available).
#
# PYTHON names the interpreter that creates the environment (default: python3).
# Prints nothing on success when nothing had to be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv
python=${PYTHON:-python3}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

debian_packages=(g++ make libroaring-dev libtbb-dev zlib1g-dev nlohmann-json3-dev libgtest-dev
                 libsqlite3-dev)
# langchain-core and langchain-tests serve the LangChain integration's tests (LangChain's own
# standard suite, pinned: its tests change between releases); pytest-asyncio runs its coroutine
# tests. click and tqdm serve the command line, pyarrow its Parquet export; llama-index-core the
# LlamaIndex integration's tests; Ray with Ray Data the sharded database's tests.
python_packages=(numpy pytest nanobind scikit-build-core langchain-core==1.9.4 langchain-tests==1.1.9 pytest-asyncio
                 click==8.5.1 tqdm==4.70.1 pyarrow==26.0.1 llama-index-core==0.14.25 "ray[data]==2.61.0")
python_modules=(numpy pytest nanobind scikit_build_core langchain_core langchain_tests pytest_asyncio
                click tqdm pyarrow llama_index.core ray.data)

apt_updated=""
apt_install() {
  echo "setup: installing Debian packages: $*"
  if [ -z "$apt_updated" ]; then
    $sudo apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
command -v "$python" >/dev/null 2>&1 || { [ "$python" = python3 ] && missing+=(python3); }
for pkg in "${debian_packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
((${#missing[@]} == 0)) || apt_install "${missing[@]}"

# Debian's own interpreter keeps its headers and the venv module in separate packages.
missing=()
if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  missing+=("python3-venv")
fi
if ! "$python" -c 'import os, sysconfig, sys
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
  missing+=("python3-dev")
fi
((${#missing[@]} == 0)) || apt_install "${missing[@]}"

if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating the virtual environment $venv with $("$python" -c 'import sys; print(sys.executable)')"
  "$python" -m venv "$venv"
fi

missing=()
for i in "${!python_modules[@]}"; do
  "$venv/bin/python" -c "import ${python_modules[$i]}" 2>/dev/null || missing+=("${python_packages[$i]}")
done
# CMake 3.18 or newer, into the environment when the machine's is missing or older.
if ! cmake_version=$(cmake --version 2>/dev/null | head -n1 | awk '{print $3}') ||
   [ "$(printf '%s\n' 3.18 "$cmake_version" | sort -V | head -n1)" != 3.18 ]; then
  [ -x "$venv/bin/cmake" ] || missing+=(cmake)
fi
if ((${#missing[@]})); then
  echo "setup: installing Python packages into $venv: ${missing[*]}"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${missing[@]}"
fi
