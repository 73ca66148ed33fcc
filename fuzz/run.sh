#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
# New inputs go to a scratch corpus under the build directory; the seeds in
# fuzz/corpus/<name>/ are read, never written. A failing input (crash-*,
# timeout-*, oom-*, leak-*) is kept in BUILD_DIR/fuzz-artifacts/<name>/.
# FUZZ_JOBS=N runs N targets at a time (default 1). The summary at the end
# gives each target's executions and its verdict; for a target that failed it
# also gives what kind of failure it was, the input that caused it (file name,
# and the bytes in base64 when they are few), the command that replays it, and
# the end of the target's log with the sanitizer's report, so that a failure
# seen only in a CI log can be reproduced.
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-60}"
jobs="${FUZZ_JOBS:-1}"
here="$(cd "$(dirname "$0")" && pwd)"
shopt -s nullglob

# Per input, libFuzzer's limit on one run of the target (wall-clock time).
# The targets run on the virtual clock, so an input takes milliseconds (the
# slowest seen on two loaded cores stayed under a second): an input that
# runs this long loops, it is not just slowed down by a busy machine.
INPUT_SECONDS=10
# Per target, the limit on resident memory. A run that grows past it is a
# finding (an input that makes the kit hold memory without bound).
RSS_LIMIT_MB=2048
# Inputs at most this long are printed in base64 in the report.
BASE64_MAX=4096

one() {
  local target=$1 name scratch artifacts
  name="$(basename "$target")"
  name="${name#fuzz_}"
  scratch="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$scratch"
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  if (cd "$build" && "$target" -max_total_time="$seconds" -timeout="$INPUT_SECONDS" -rss_limit_mb="$RSS_LIMIT_MB" \
        -artifact_prefix="$artifacts/" -print_final_stats=1 \
        "$scratch" "${seeds[@]}" > "$build/fuzz-$name.log" 2>&1); then
    echo ok > "$build/fuzz-$name.verdict"
  else
    echo "FAILED (exit status $?)" > "$build/fuzz-$name.verdict"
  fi
}

# The first line of a failure report in a target's log.
REPORT_START="ERROR: libFuzzer: (timeout|out-of-memory|deadly signal|fuzz target exited)|ERROR: (Address|Leak|Memory|UndefinedBehavior)Sanitizer|runtime error:"

# What kind of failure a target's log shows.
failure_kind() {
  local log=$1 line
  line=$(grep -m1 -E "$REPORT_START" "$log" || true)
  case "$line" in
    *"libFuzzer: timeout"*) echo "time-out: one input ran longer than ${INPUT_SECONDS} s" ;;
    *"libFuzzer: out-of-memory"*) echo "memory limit: the target grew past ${RSS_LIMIT_MB} MB" ;;
    *LeakSanitizer*) echo "memory leak (LeakSanitizer)" ;;
    *AddressSanitizer*) echo "AddressSanitizer: ${line##*AddressSanitizer: }" ;;
    *"runtime error:"*) echo "UndefinedBehaviorSanitizer: ${line#*runtime error: }" ;;
    *"deadly signal"*) echo "crash (deadly signal)" ;;
    *"fuzz target exited"*) echo "the target called exit" ;;
    *) echo "no sanitizer report (see the end of the log)" ;;
  esac
}

# The failing input, its bytes when few, and the command that replays it.
report_input() {
  local target=$1 name=$2 input
  local inputs=("$build/fuzz-artifacts/$name"/*)
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "fuzz $name: no input was written"
    return
  fi
  for input in "${inputs[@]}"; do
    echo "fuzz $name: input $input ($(stat -c %s "$input") bytes)"
    if [ "$(stat -c %s "$input")" -le "$BASE64_MAX" ]; then
      echo "fuzz $name: input in base64: $(base64 -w0 "$input")"
    fi
    echo "fuzz $name: replay with: $target $input"
  done
}

# The sanitizer's report (from its first line, the stack of the faulty access
# first) and the end of the log (where libFuzzer names the input it wrote).
report_log() {
  local log=$1 start total first
  start=$(grep -n -m1 -E "$REPORT_START" "$log" | cut -d: -f1 || true)
  total=$(wc -l <"$log")
  first=$((total - 14))
  if [ -n "$start" ]; then
    echo "---- $log from line $start (the report) ----"
    sed -n "${start},$((start + 79))p" "$log"
    [ "$first" -gt $((start + 79)) ] || first=$((start + 80))
  fi
  if [ "$first" -le "$total" ]; then
    echo "---- $log from line $first (its end) ----"
    sed -n "${first},\$p" "$log"
  fi
}

targets=("$build"/fuzz/fuzz_*)
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  name="${name#fuzz_}"
  log="$build/fuzz-$name.log"
  runs=$(grep -Eo "stat::number_of_executed_units: [0-9]+" "$log" | awk '{print $2}' | tail -1 || true)
  verdict=$(cat "$build/fuzz-$name.verdict" 2>/dev/null || echo "FAILED (no verdict)")
  printf 'fuzz %-18s %12s executions  %s\n' "$name" "${runs:-?}" "$verdict"
  if [ "$verdict" != ok ]; then
    status=1
    echo "fuzz $name: $(failure_kind "$log")"
    report_input "$target" "$name"
    report_log "$log"
  fi
done
exit $status
