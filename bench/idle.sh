#!/usr/bin/env bash
# CPU of an idle polling loop (Net_Work with nothing arriving), host clock.
set -euo pipefail
"$KIT_BIN/bench_idle_loop" 5 2>/dev/null
