#!/usr/bin/env bash
# Installs dependencies, builds VELKOR and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh
