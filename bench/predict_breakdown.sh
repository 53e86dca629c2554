#!/usr/bin/env bash
# Times `predict` on a scene: where a `--routing all` run spends its time
# (start, scene, models file, each pass, the whole process), and the three
# modes run as three separate processes, which share no work between them.
#
#   bench/predict_breakdown.sh [BUILD_DIR] [DATA.mat] [GT.mat] [MODELS.pkl]
#
# Defaults: build/, Salinas-A from ../shared/data, and a models file trained
# here by dovrik with tiny budgets (kept in $WORK for later runs). Every run
# uses predict's defaults apart from --out-dir. Set OMP_NUM_THREADS to pin
# the thread count.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
DATA=${2:-$ROOT/../shared/data/SalinasA_corrected.mat}
GT=${3:-$ROOT/../shared/data/SalinasA_gt.mat}
WORK=${WORK:-/tmp/velkor_predict_bench}
MODELS=${4:-$WORK/vuze/vuze_models.pkl}
mkdir -p "$WORK"

if [[ ! -f $MODELS ]]; then
  echo "Training a small tree with dovrik into $WORK/vuze (a few minutes) ..."
  "$BUILD/dovrik" --data "$DATA" --gt "$GT" --epochs 6 --forests 2 --leaf_forests 1 \
    --ssm_epochs 10 --min_epochs 1 --val_interval 5 --out-dir "$WORK/vuze" >"$WORK/dovrik.log"
fi

now() { date +%s.%N; }
# Prefixes every line of standard input with the seconds since $1 (one
# process for all lines, so the stamps do not lag behind the output).
stamp() {
  python3 -u -c 'import sys, time
start = float(sys.argv[1])
for line in sys.stdin:
    print("%8.3f %s" % (time.time() - start, line), end="")' "$1"
}

echo "== predict --routing all (one process)"
start=$(now)
"$BUILD/predict" --data "$DATA" --gt "$GT" --model "$MODELS" --out-dir "$WORK/all" |
  stamp "$start" >"$WORK/all.log"
end=$(now)
# Seconds at the first line that holds $1.
at() { grep -a -m1 -- "$1" "$WORK/all.log" | awk '{print $1}'; }
printf '  start to banner      %8.3f s\n' "$(at 'Predicting')"
# predict reads the models file before the scene, whose header it checks;
# both lines of the models file print after the split's summary line.
printf '  models file + scene  %8.3f s\n' "$(echo "$(at 'test: ') - $(at 'Routing')" | bc)"
grep -a -E 'routing=|Inference complete' "$WORK/all.log" | sed 's/^ *[0-9.]* /  /' | paste - - |
  sed -E 's/ *=== Running Cascade Inference \(routing=([a-z]+)\) ===/  \1 pass:/'
grep -a 'Total predict time' "$WORK/all.log" | sed -E 's/^ *[0-9.]* +//; s/\x1b\[[0-9;]*m//g; s/^/  /'
printf '  whole process        %8.3f s\n' "$(echo "$end - $start" | bc)"

echo "== one process per mode (no shared work)"
sum=0
for mode in forest hybrid soft; do
  start=$(now)
  inference=$("$BUILD/predict" --data "$DATA" --gt "$GT" --model "$MODELS" --routing "$mode" \
                --out-dir "$WORK/$mode" | grep -a 'Inference complete')
  elapsed=$(echo "$(now) - $start" | bc)
  sum=$(echo "$sum + $elapsed" | bc)
  printf '  %-7s %s, whole process %8.3f s\n' "$mode" "${inference#  }" "$elapsed"
done
printf '  three processes      %8.3f s\n' "$sum"
