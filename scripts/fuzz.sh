#!/usr/bin/env bash
# Fuzzes the readers of users' files:
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# builds the fuzz programs of fuzz/ (clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer, no jemalloc) in build-fuzz, then runs each
# target (every one when none is named: pickle models_file weights mat
# mat_v73 scene) for SECONDS, several side by side (VELKOR_FUZZ_JOBS of them
# at once, half the cores by default). A target starts from its seeds in
# fuzz/corpus/<target> and from what earlier runs found in
# build-fuzz/corpus/<target>, and goes on after a finding until its time is up
# (or VELKOR_FUZZ_MAX_FINDINGS findings, 10 by default).
#
# It prints per target the executions and the findings, and exits non-zero
# on any finding. A finding (an input that crashes, trips a sanitizer, leaks,
# takes longer than 10 s or more than 2 GB) is saved in fuzz/findings/<target>;
# the replay in the test suite (ctest -R fuzz_replay) runs every file there, so
# committing it with its fix keeps it as a test. The fuzzers' logs are in
# build-fuzz/logs.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_TARGETS=(pickle models_file weights mat mat_v73 scene)
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]   (targets: ${ALL_TARGETS[*]})" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${ALL_TARGETS[@]}")
for target in "${targets[@]}"; do
  if [[ " ${ALL_TARGETS[*]} " != *" $target "* ]]; then
    echo "no fuzz target named '$target' (targets: ${ALL_TARGETS[*]})" >&2
    exit 2
  fi
done
cores=$(nproc)
jobs=${VELKOR_FUZZ_JOBS:-$(( cores > 1 ? cores / 2 : 1 ))}
max_findings=${VELKOR_FUZZ_MAX_FINDINGS:-10}

# Dictionaries of each target's formats (libFuzzer takes one file).
dictionaries() {
  case "$1" in
    pickle | models_file) echo pickle ;;
    weights) echo zip pickle ;;
    mat) echo mat ;;
    mat_v73) echo hdf5 mat ;;
    scene) echo mat hdf5 ;;
  esac
}

scripts/install_deps.sh --fuzz
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELKOR_FUZZ=ON -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF "${launcher[@]}" > /dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/logs build-fuzz/dict
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velkor-fuzz.XXXXXX")
[ -d /dev/shm ] && [ -w /dev/shm ] && { rmdir "$scratch"; scratch=$(mktemp -d /dev/shm/velkor-fuzz.XXXXXX); }
trap 'rm -rf "$scratch"' EXIT

# Runs one target for $seconds. libFuzzer stops at a finding (saving its
# input), so the target starts again for the time left, until the time is up
# or it has made $max_findings findings (a fault found once is mostly found
# again at once).
fuzz_one() {
  local target=$1
  local findings=fuzz/findings/$target
  local log=build-fuzz/logs/$target.log
  mkdir -p "build-fuzz/corpus/$target" "$findings" "$scratch/$target"
  local dict=build-fuzz/dict/$target.dict
  : > "$dict"
  for name in $(dictionaries "$target"); do cat "fuzz/dict/$name.dict" >> "$dict"; done
  : > "$log"
  local end=$((SECONDS + seconds)) found=0 saved
  while [ "$SECONDS" -lt "$end" ] && [ "$found" -lt "$max_findings" ]; do
    saved=$(finding_files "$target" | wc -l)
    # The scratch files of the readers that take a path live in $TMPDIR.
    if TMPDIR="$scratch/$target" \
      ASAN_OPTIONS="detect_leaks=1:handle_abort=1:symbolize=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "build-fuzz/fuzz_$target" -max_total_time=$((end - SECONDS)) -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=1 -print_final_stats=1 -dict="$dict" -artifact_prefix="$findings/" \
        "build-fuzz/corpus/$target" "fuzz/corpus/$target" >> "$log" 2>&1; then
      break  # its time is up
    fi
    # An input that passed once may fail later (a fault that depends on what
    # ran before): libFuzzer then fails on it while loading its corpus, and
    # saves it again under the same name. It leaves the corpus (where it is
    # named by the same hash) so that the run can go on.
    local corpus_size
    corpus_size=$(find "build-fuzz/corpus/$target" -type f | wc -l)
    for file in $(finding_files "$target"); do rm -f "build-fuzz/corpus/$target/${file##*-}"; done
    if [ "$(finding_files "$target" | wc -l)" -gt "$saved" ]; then
      found=$((found + 1))
    elif [ "$(find "build-fuzz/corpus/$target" -type f | wc -l)" -eq "$corpus_size" ]; then
      echo "FAILED without saving an input" >> "$log"  # nothing to learn from running it again
      break
    fi
  done
  [ "$found" -ge "$max_findings" ] && echo "STOPPED after $found findings" >> "$log"
  return 0
}

# The findings of a target: the files libFuzzer saved for it.
finding_files() {
  [ -d "fuzz/findings/$1" ] || return 0
  find "fuzz/findings/$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort
}

declare -A before
for target in "${targets[@]}"; do before[$target]=$(finding_files "$target"); done

echo "Fuzzing ${targets[*]} for ${seconds} s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

total=0
printf '%-12s %12s %9s  %s\n' target executions findings "inputs saved"
for target in "${targets[@]}"; do
  log=build-fuzz/logs/$target.log
  # Every libFuzzer run ends with its final statistics, findings included.
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{ n += $1 } END { print n + 0 }')
  new=$(comm -13 <(echo "${before[$target]}") <(finding_files "$target") | sed '/^$/d')
  count=$(printf '%s' "$new" | grep -c . || true)
  total=$((total + count))
  printf '%-12s %12s %9s  %s\n' "$target" "$executions" "$count" "$(echo $new)"
  grep -q "^STOPPED" "$log" && echo "  $target: stopped early after $count findings (VELKOR_FUZZ_MAX_FINDINGS)"
  if grep -q "^FAILED" "$log"; then
    echo "  $target: the fuzzer failed without saving an input, see $log"
    total=$((total + 1))
  fi
done
if [ "$total" -gt 0 ]; then
  echo "$total finding(s): fix each, and keep its input in fuzz/findings/<target> (the replay tests it)."
  echo "Reproduce one: build-fuzz/fuzz_<target> fuzz/findings/<target>/<file>"
  exit 1
fi
echo "No findings."
