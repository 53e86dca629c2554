#!/usr/bin/env bash
# Installs VELKOR's build and test dependencies from Debian packages.
# Quick when everything is already there; needs root (or sudo) otherwise.
set -euo pipefail

# python3-torch: the tests check that PyTorch in Python reads our weight files
# and that we read its own. zlib1g-dev: the .mat and weight-file readers
# inflate compressed data themselves, checking its checksum. libseccomp-dev:
# the v7.3 reader's process confines itself with a system-call filter.
#
# scripts/install_deps.sh --fuzz also installs what scripts/fuzz.sh builds
# with: clang with libFuzzer and the sanitizers' runtimes, and llvm-symbolizer
# (in llvm-14) for readable stacks in the reports.
PACKAGES=(cmake g++ make pkg-config libtorch-dev libmatio-dev libhdf5-dev libcli11-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev libopenblas0-openmp libjemalloc-dev zlib1g-dev
          libseccomp-dev python3-torch)
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev llvm-14)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=("${FUZZ_PACKAGES[@]}")
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
