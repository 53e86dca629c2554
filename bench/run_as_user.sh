#!/bin/bash
# Times whole `train` runs the way users start them, side by side with the
# PyTorch reference loop (train_reference.py) and with fixed thread settings,
# on a quiet machine and while busy-loop processes it starts itself keep half
# of the CPUs busy. Prints the median wall time and peak RSS of every
# configuration and the ratios to the reference and to OMP_NUM_THREADS=4.
#
#   bench/run_as_user.sh [BUILD_DIR] [EPOCHS] [RUNS]
#
# BUILD_DIR defaults to ./build, EPOCHS to 10, RUNS (per configuration and
# load; configurations take turns) to 3. The data paths come from DATA and GT
# (default: Salinas-A under ../shared/data). Set PYTHON=none to skip the
# reference; ONLY=REGEX keeps the configurations whose names match. The "quiet" figures only mean something when nothing else runs:
# the script prints the 1-minute load average before it starts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
epochs=${2:-10}
runs=${3:-3}
data=${DATA:-$here/../../shared/data/SalinasA_corrected.mat}
gt=${GT:-$here/../../shared/data/SalinasA_gt_1to6.mat}
python=${PYTHON:-/usr/bin/python3}
only=${ONLY:-.}
cpus=$(nproc)
hogs=$((cpus / 2))
work=$(mktemp -d)
hog_pids=()

stop_hogs() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  hog_pids=()
}
trap 'stop_hogs; rm -rf "$work"' EXIT

start_hogs() {
  for _ in $(seq "$hogs"); do
    sh -c 'while :; do :; done' &
    hog_pids+=($!)
  done
  sleep 1  # the programs look at the load when they start
}

# Configurations: name | environment (empty: none) | program.
# "before" is the old policy: every CPU and libgomp's default 300000-spin wait.
configs=(
  "train|                                     |train"
  "train OMP_NUM_THREADS=4|OMP_NUM_THREADS=4  |train"
  "train OMP_NUM_THREADS=8|OMP_NUM_THREADS=8  |train"
  "before (8 thr, 300k spin)|OMP_NUM_THREADS=8 GOMP_SPINCOUNT=300000|train"
  "PyTorch reference|                         |python"
)

run_one() {  # environment, program -> "wall_seconds peak_kb"
  local environment=$1 program=$2 out=$work/out
  rm -rf "$out"
  local command
  if [ "$program" = train ]; then
    command=("$build/train" --data "$data" --gt "$gt" --epochs "$epochs" --out-dir "$out")
  else
    command=("$python" "$here/train_reference.py" --data "$data" --gt "$gt" --epochs "$epochs" --out-dir "$out")
  fi
  # shellcheck disable=SC2086
  env -u OMP_NUM_THREADS -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY -u MALLOC_CONF $environment \
    /usr/bin/time -f "%e %M" -o "$work/time" "${command[@]}" >/dev/null 2>"$work/err" ||
    { echo "failed: $environment $program" >&2; cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "cpus: $cpus   load average now: $(cut -d' ' -f1-3 /proc/loadavg)   epochs: $epochs   runs: $runs"
echo "scene: $data"
[ "$python" = none ] || "$python" -c 'import torch' 2>/dev/null || python=none

for load in quiet busy; do
  [ "$load" = busy ] && start_hogs
  declare -A walls=() peaks=()
  for _ in $(seq "$runs"); do
    for entry in "${configs[@]}"; do
      IFS='|' read -r name environment program <<<"$entry"
      [ "$program" = python ] && [ "$python" = none ] && continue
      grep -Eq -- "$only" <<<"$name" || continue
      read -r wall peak < <(run_one "$(echo $environment)" "$program")
      walls[$name]+="$wall "
      peaks[$name]+="$peak "
    done
  done
  stop_hogs

  ref=""; four=""
  [ -n "${walls[PyTorch reference]:-}" ] && ref=$(tr ' ' '\n' <<<"${walls[PyTorch reference]}" | grep . | median)
  [ -n "${walls[train OMP_NUM_THREADS=4]:-}" ] && four=$(tr ' ' '\n' <<<"${walls[train OMP_NUM_THREADS=4]}" | grep . | median)
  echo
  if [ "$load" = quiet ]; then echo "== quiet machine"; else echo "== $hogs of $cpus CPUs kept busy by busy loops"; fi
  printf "%-28s %10s %10s %12s %10s   %s\n" configuration "wall s" "peak MB" "x reference" "x OMP=4" "all walls"
  for entry in "${configs[@]}"; do
    IFS='|' read -r name _ _ <<<"$entry"
    [ -n "${walls[$name]:-}" ] || continue
    wall=$(tr ' ' '\n' <<<"${walls[$name]}" | grep . | median)
    peak=$(tr ' ' '\n' <<<"${peaks[$name]}" | grep . | median)
    vs_ref=$([ -n "$ref" ] && awk -v a="$wall" -v b="$ref" 'BEGIN { printf "%.2f", a / b }' || echo -)
    vs_four=$([ -n "$four" ] && awk -v a="$wall" -v b="$four" 'BEGIN { printf "%.2f", a / b }' || echo -)
    printf "%-28s %10.2f %10.0f %12s %10s   %s\n" "$name" "$wall" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" \
      "$vs_ref" "$vs_four" "${walls[$name]}"
  done
  unset walls peaks
done
