#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
# New inputs go to a scratch corpus under the build directory; the seeds in
# fuzz/corpus/<name>/ are read, never written. A crash fails the run and
# leaves its input (crash-*) in the build directory.
# FUZZ_JOBS=N runs N targets at a time (default 1). The summary at the end
# gives each target's executions and its verdict.
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-60}"
jobs="${FUZZ_JOBS:-1}"
here="$(cd "$(dirname "$0")" && pwd)"
shopt -s nullglob

one() {
  local target=$1 name scratch
  name="$(basename "$target")"
  name="${name#fuzz_}"
  scratch="$build/fuzz-corpus/$name"
  mkdir -p "$scratch"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  if (cd "$build" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$scratch" "${seeds[@]}" > "$build/fuzz-$name.log" 2>&1); then
    echo ok > "$build/fuzz-$name.verdict"
  else
    echo FAILED > "$build/fuzz-$name.verdict"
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
  runs=$(grep -Eo "stat::number_of_executed_units: [0-9]+" "$build/fuzz-$name.log" | awk '{print $2}' | tail -1)
  verdict=$(cat "$build/fuzz-$name.verdict" 2>/dev/null || echo FAILED)
  printf 'fuzz %-18s %12s executions  %s\n' "$name" "${runs:-?}" "$verdict"
  if [ "$verdict" != ok ]; then
    status=1
    echo "fuzz $name: see $build/fuzz-$name.log"
    tail -40 "$build/fuzz-$name.log"
  fi
done
exit $status
