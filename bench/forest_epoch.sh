#!/usr/bin/env bash
# Two measurements of `dovrik` on a scene (default Salinas-A):
#
# 1. What one forest epoch costs next to one `train` step on the same scene
#    and network: `train --epochs N` and `dovrik --depth 0 --forests 1
#    --epochs N` (one forest at the root, the encoder pre-trained for a single
#    epoch), each at N = LOW and N = HIGH epochs; the per-epoch cost is
#    (wall(HIGH) - wall(LOW)) / (HIGH - LOW), so start-up, scene reading,
#    pre-training, the models file and the final test or cascade pass cancel
#    out. Both validate every 10th epoch (the difference holds the same number
#    of validations on each side) and dovrik's early stop is kept out of reach.
#    The two programs take turns, RUNS times; medians are printed. Beside it,
#    the in-process figure, which no start-up or end work can blur: the median
#    time between successive epoch progress bars on the programs' output,
#    leaving out the intervals that hold a validation (every 10th epoch, the
#    one after it and the last).
#
# 2. The stage split of one small-budget dovrik run (set-up, encoder
#    pre-training, fingerprint map, class tree and its training, models file,
#    cascade evaluation), from time stamps on its output lines, with the
#    process's wall time and peak RSS from /usr/bin/time -v.
#
#   bench/forest_epoch.sh [BUILD_DIR] [RUNS] [LOW] [HIGH]
#
# BUILD_DIR defaults to ./build, RUNS to 3, LOW to 10, HIGH to 30. DATA and GT
# name the scene. Every run is at the programs' defaults (the thread and
# allocator variables are removed). Meaningful on a quiet machine only: the
# load average is printed before and after.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
low=${3:-10}
high=${4:-30}
data=${DATA:-$here/../../shared/data/SalinasA_corrected.mat}
gt=${GT:-$here/../../shared/data/SalinasA_gt_1to6.mat}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clean_env=(env -u OMP_NUM_THREADS -u MKL_NUM_THREADS -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY -u MALLOC_CONF)

# Reads a program's output and prints the median seconds between successive
# "Epoch k/N" bars, validation intervals left out.
cat >"$work/epochs.py" <<'PY'
import os, re, statistics, time
seen, tail = {}, b""
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    now, text = time.time(), tail + chunk
    for m in re.finditer(rb"Epoch\s+(\d+)/(\d+)", text):
        seen.setdefault(int(m.group(1)), now)
        last = int(m.group(2))
    tail = text[-64:]
steps = [seen[k] - seen[k - 1] for k in seen if k - 1 in seen and k % 10 not in (0, 1) and k != last]
print("%.4f" % statistics.median(steps) if steps else "nan")
PY

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wall_of() {  # program epochs -> "wall_seconds in_process_seconds_per_epoch"
  local program=$1 epochs=$2 out=$work/out command
  rm -rf "$out"
  if [[ $program == train ]]; then
    command=("$build/train" --data "$data" --gt "$gt" --epochs "$epochs" --out-dir "$out")
  else
    command=("$build/dovrik" --data "$data" --gt "$gt" --depth 0 --forests 1 --leaf_forests 1
             --epochs "$epochs" --val_interval 10 --min_epochs $((high + 1)) --patience $((high + 10))
             --ssm_epochs 1 --out-dir "$out")
  fi
  "${clean_env[@]}" /usr/bin/time -f "%e" -o "$work/time" "${command[@]}" 2>"$work/err" |
    python3 "$work/epochs.py" >"$work/step" ||
    { echo "failed: ${command[*]}" >&2; cat "$work/err" >&2; exit 1; }
  echo "$(cat "$work/time") $(cat "$work/step")"
}

echo "== cpus: $(nproc)   load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   scene: $data"
echo "== 1. one forest epoch against one train step ($low and $high epochs, $runs runs each)"
declare -A walls=() steps=()
for _ in $(seq "$runs"); do
  for epochs in "$low" "$high"; do
    for program in train dovrik; do
      read -r wall step < <(wall_of "$program" "$epochs")
      walls[$program.$epochs]+="$wall "
      steps[$program]+="$step "
    done
  done
done
printf "   %-8s %11s %11s %13s %13s   %s\n" program "wall $low ep" "wall $high ep" "s/ep (diff)" "s/ep (in)" \
  "all walls (low | high)"
for program in train dovrik; do
  a=$(tr ' ' '\n' <<<"${walls[$program.$low]}" | grep . | median)
  b=$(tr ' ' '\n' <<<"${walls[$program.$high]}" | grep . | median)
  per=$(awk -v a="$a" -v b="$b" -v n=$((high - low)) 'BEGIN { printf "%.4f", (b - a) / n }')
  inside=$(tr ' ' '\n' <<<"${steps[$program]}" | grep . | median)
  eval "per_$program=$per; in_$program=$inside"
  printf "   %-8s %11.2f %11.2f %13s %13s   %s| %s\n" "$program" "$a" "$b" "$per" "$inside" \
    "${walls[$program.$low]}" "${walls[$program.$high]}"
done
# shellcheck disable=SC2154
awk -v d="$per_dovrik" -v t="$per_train" -v di="$in_dovrik" -v ti="$in_train" \
  'BEGIN { printf "   forest epoch / train step: %.3f (whole-process difference), %.3f (in-process)\n", d / t, di / ti }'

echo "== 2. stage split of a small-budget dovrik run"
small=(--epochs 20 --forests 1 --leaf_forests 1 --ssm_epochs 10 --val_interval 10)
echo "   dovrik ${small[*]}"
# Every output line is stamped with the seconds since the start; stdout is
# line-buffered (stdbuf) so that the stamps do not wait for a full buffer.
start=$(date +%s.%N)
"${clean_env[@]}" /usr/bin/time -v -o "$work/timev" stdbuf -oL \
  "$build/dovrik" --data "$data" --gt "$gt" "${small[@]}" --out-dir "$work/small" 2>&1 |
  python3 -u -c 'import sys, time
start = float(sys.argv[1])
for line in sys.stdin:
    print("%8.3f %s" % (time.time() - start, line), end="")' "$start" >"$work/small.log"
end=$(date +%s.%N)
at() { grep -a -m1 -- "$1" "$work/small.log" | awk '{print $1}'; }
last_before() {  # last stamp of a line matching $1 before the first line matching $2
  awk -v pat="$1" -v stop="$2" '$0 ~ stop { exit } $0 ~ pat { t = $1 } END { print t }' "$work/small.log"
}
t_encoder=$(at '=== SSM Encoder ===')
t_fp=$(at 'Pre-computing fingerprint map')
t_fp_done=$(at 'Fingerprint map shape')
t_tree_done=$(last_before 'Early stops:|Router trained\.' 'Training complete!')
t_done=$(at 'Training complete!')
t_eval=$(at '=== Running Cascade Inference')
total=$(echo "$end - $start" | bc)
wall=$(grep 'Elapsed (wall clock)' "$work/timev" | awk '{print $NF}')
peak=$(grep 'Maximum resident' "$work/timev" | awk '{print $NF}')
row() { awk -v n="$1" -v a="$2" -v b="$3" -v t="$total" 'BEGIN { printf "   %-36s %8.2f s %6.1f %%\n", n, b - a, 100 * (b - a) / t }'; }
row "set-up (start, scene, splits)" 0 "$t_encoder"
row "encoder pre-training" "$t_encoder" "$t_fp"
row "fingerprint map" "$t_fp" "$t_fp_done"
row "class tree + forests + routers" "$t_fp_done" "$t_tree_done"
row "models file (write + banner)" "$t_tree_done" "$t_done"
row "cascade evaluation + report" "$t_eval" "$total"
printf "   %-36s %8.2f s   (/usr/bin/time: %s, peak RSS %.0f MB)\n" "whole process" "$total" "$wall" \
  "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
echo "   models file: $(du -h "$work/small/vuze_models.pkl" | cut -f1)"
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
