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
# build-fuzz/corpus/<target>, and goes on after a finding until its time is up.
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

# Runs one target for $seconds in libFuzzer's fork mode, which goes on after
# a crash, a time-out or running out of memory, saving each input.
fuzz_one() {
  local target=$1
  local findings=fuzz/findings/$target
  mkdir -p "build-fuzz/corpus/$target" "$findings" "$scratch/$target"
  local dict=build-fuzz/dict/$target.dict
  : > "$dict"
  for name in $(dictionaries "$target"); do cat "fuzz/dict/$name.dict" >> "$dict"; done
  # The scratch files of the readers that take a path live in $TMPDIR.
  TMPDIR="$scratch/$target" \
  ASAN_OPTIONS="detect_leaks=1:handle_abort=1:symbolize=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build-fuzz/fuzz_$target" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
      -dict="$dict" -artifact_prefix="$findings/" \
      "build-fuzz/corpus/$target" "fuzz/corpus/$target" > "build-fuzz/logs/$target.log" 2>&1 || true
}

# The findings of a target: the files libFuzzer saved for it.
finding_files() {
  find "fuzz/findings/$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) 2> /dev/null | sort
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
printf '%-12s %12s %9s  %s\n' target executions findings "new inputs saved"
for target in "${targets[@]}"; do
  log=build-fuzz/logs/$target.log
  # The fork mode's progress lines start "#<executions>: cov: ...".
  executions=$(grep -oE '^#[0-9]+: ' "$log" | tail -n 1 | tr -dc '0-9' || true)
  new=$(comm -13 <(echo "${before[$target]}") <(finding_files "$target") | sed '/^$/d')
  count=$(printf '%s' "$new" | grep -c . || true)
  total=$((total + count))
  printf '%-12s %12s %9s  %s\n' "$target" "${executions:-?}" "$count" "$(echo $new)"
  if grep -q "ERROR: libFuzzer\|SUMMARY: \|==ERROR" "$log" && [ "$count" -eq 0 ]; then
    echo "  $target: its log reports an error without a saved input, see $log"
    total=$((total + 1))
  fi
done
if [ "$total" -gt 0 ]; then
  echo "$total finding(s): fix each, and keep its input in fuzz/findings/<target> (the replay tests it)."
  echo "Reproduce one: build-fuzz/fuzz_<target> fuzz/findings/<target>/<file>"
  exit 1
fi
echo "No findings."
