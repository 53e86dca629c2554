#!/usr/bin/env bash
# Installs dependencies, builds VELKOR and runs the main job: the `train`
# command on the embedded demo scene, a small synthetic 64x64 scene of 32 bands
# and 5 classes written by build/make_demo_scene. Results go to build/demo/run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target train make_demo_scene

DEMO=build/demo
build/make_demo_scene "$DEMO"
build/train --data "$DEMO/demo_scene.mat" --gt "$DEMO/demo_scene_gt.mat" \
  --epochs 60 --lr 1e-3 --out-dir "$DEMO/run"

echo
echo "Files written:"
ls -l "$DEMO/run"
