#!/usr/bin/env bash
# Times `predict --routing all` against the same three passes in PyTorch
# (predict_reference.py: every pass from scratch, as the cascade is defined),
# whole process against whole process, each at its defaults (no thread or
# allocator variables), taking turns. Prints the median wall time and peak RSS
# of each side, the ratio predict / reference, and predict's own breakdown
# (scene, models file, each pass) from its last run. Before timing, checks
# once that both sides produce the same class maps (bench/predict_maps).
#
# For information only (not at defaults), a third side runs the reference with
# jemalloc preloaded and set to keep freed pages as `predict` does: at its
# defaults PyTorch gives the scene-sized temporaries back to the system after
# each use (glibc maps blocks this large afresh) and pays a page fault per
# 4 KiB page on every pass, which is most of the reference's time.
#
#   bench/predict_vs_python.sh [BUILD_DIR] [RUNS] [MODELS.pkl]
#
# BUILD_DIR defaults to ./build, RUNS (per side) to 3. The scene comes from
# DATA and GT (default: Salinas-A under ../shared/data). Without MODELS.pkl a
# small tree is trained with dovrik into $WORK (default /tmp/velkor_predict_vs_python)
# and kept for later runs. The figures only mean something on a quiet machine:
# the script prints the 1-minute load average before and after.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
data=${DATA:-$here/../../shared/data/SalinasA_corrected.mat}
gt=${GT:-$here/../../shared/data/SalinasA_gt_1to6.mat}
python=${PYTHON:-/usr/bin/python3}
work=${WORK:-/tmp/velkor_predict_vs_python}
models=${3:-$work/vuze/vuze_models.pkl}
mkdir -p "$work"

if [[ ! -f $models ]]; then
  echo "Training a small tree with dovrik into $work/vuze ..."
  "$build/dovrik" --data "$data" --gt "$gt" --epochs 20 --forests 1 --leaf_forests 1 \
    --ssm_epochs 10 --val_interval 10 --out-dir "$work/vuze" >"$work/dovrik.log"
fi

clean_env=(env -u OMP_NUM_THREADS -u MKL_NUM_THREADS -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY -u MALLOC_CONF)
jemalloc=$(ls /usr/lib/*/libjemalloc.so.2 2>/dev/null | head -1 || true)
sides=(predict reference)
[[ -n $jemalloc ]] && sides+=(reference+jemalloc)

if [[ -x $build/predict_maps ]]; then
  echo "== class maps (one process per side, every pixel)"
  mkdir -p "$work/maps"
  "${clean_env[@]}" "$build/predict_maps" maps "$data" "$gt" "$models" "$work/maps" >/dev/null
  "${clean_env[@]}" "$python" "$here/predict_reference.py" --data "$data" --gt "$gt" --model "$models" \
    --maps-dir "$work/maps" | grep 'class maps differ' | sed 's/^/  /'
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_one() {  # side -> "wall_seconds peak_kb"
  local command
  if [[ $1 == predict ]]; then
    command=("$build/predict" --data "$data" --gt "$gt" --model "$models" --routing all --out-dir "$work/out")
  else
    command=("$python" "$here/predict_reference.py" --data "$data" --gt "$gt" --model "$models" --routing all)
  fi
  local extra=()
  [[ $1 == reference+jemalloc ]] &&
    extra=(LD_PRELOAD="$jemalloc" MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1)
  "${clean_env[@]}" "${extra[@]}" /usr/bin/time -f "%e %M" -o "$work/time" "${command[@]}" >"$work/$1.log" 2>"$work/err" ||
    { echo "failed: $1" >&2; cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

echo "== cpus: $(nproc)   load average before: $(cut -d' ' -f1-3 /proc/loadavg)   runs per side: $runs"
echo "   scene: $data"
echo "   models: $models ($(du -hL "$models" | cut -f1))"
declare -A walls=() peaks=()
for _ in $(seq "$runs"); do
  for side in "${sides[@]}"; do
    read -r wall peak < <(run_one "$side")
    walls[$side]+="$wall "
    peaks[$side]+="$peak "
  done
done
echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

printf "%-34s %9s %9s   %s\n" "whole process, --routing all" "wall s" "peak MB" "all walls"
for side in "${sides[@]}"; do
  wall=$(tr ' ' '\n' <<<"${walls[$side]}" | grep . | median)
  peak=$(tr ' ' '\n' <<<"${peaks[$side]}" | grep . | median)
  printf "%-34s %9.2f %9.0f   %s\n" "$side" "$wall" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "${walls[$side]}"
  eval "median_${side//[^a-z]/_}=$wall"
done
# shellcheck disable=SC2154
awk -v a="$median_predict" -v b="$median_reference" 'BEGIN { printf "ratio predict / reference: %.3f (target: at most 0.2)\n", a / b }'
# shellcheck disable=SC2154
[[ -n $jemalloc ]] && awk -v a="$median_predict" -v b="$median_reference_jemalloc" \
  'BEGIN { printf "ratio predict / reference+jemalloc: %.3f (information only)\n", a / b }'

echo "== predict's passes (last run)"
grep -a -E 'routing=|Inference complete|Total predict time' "$work/predict.log" | sed -E 's/\x1b\[[0-9;]*m//g; s/^ */  /'
echo "== reference's passes (last run)"
grep -E 'read|inference|threads' "$work/reference.log" | sed 's/^/  /'
if [[ -n $jemalloc ]]; then
  echo "== reference+jemalloc's passes (last run)"
  grep -E 'read|inference|threads' "$work/reference+jemalloc.log" | sed 's/^/  /'
fi
