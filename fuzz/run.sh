#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
# New inputs go to a scratch corpus under the build directory; the seeds in
# fuzz/corpus/<name>/ are read, never written. A crash fails the run and
# leaves its input (crash-*) in the build directory.
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  name="$(basename "$target")"
  name="${name#fuzz_}"
  scratch="$build/fuzz-corpus/$name"
  mkdir -p "$scratch"
  seeds=()
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  echo "fuzz $name: ${seconds}s"
  if ! (cd "$build" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$scratch" "${seeds[@]}" > "$build/fuzz-$name.log" 2>&1); then
    echo "fuzz $name: FAILED (see $build/fuzz-$name.log)"
    tail -40 "$build/fuzz-$name.log"
    status=1
  else
    grep -E "stat::number_of_executed_units" "$build/fuzz-$name.log" | sed "s/^/fuzz $name: /" || true
  fi
done
exit $status
