#!/usr/bin/env bash
# make bench: runs every benchmark script in bench/ and prints one report.
# Each script prints its figures, each beside its reference from the same run.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export KIT_SRC="$(dirname "$here")"
export KIT_BIN="${KIT_BIN:-$KIT_SRC/build/bin}"
out="$KIT_SRC/build/bench"
mkdir -p "$out"
report="$out/report.txt"
{
  echo "netkit benchmark report, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "each figure stands beside its reference from the same run"
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r)"
  echo
} > "$report"
# The wire first (ping, TCP), then the FTP server (transfers, load, faults),
# then the rest in name order.
order=()
for first in ping tcp_throughput ftp load fault idle; do
  for script in "$here/$first".sh "$here/$first"_*.sh; do [ -f "$script" ] && order+=("$script"); done
done
for script in "$here"/*.sh; do
  [[ " ${order[*]} " == *" $script "* ]] || order+=("$script")
done
for script in "${order[@]}"; do
  [ "$(basename "$script")" = run.sh ] && continue
  name="$(basename "$script" .sh)"
  echo "== $name" >> "$report"
  if ! timeout 900 bash "$script" >> "$report" 2> "$out/$name.err"; then
    echo "(failed: see $out/$name.err)" >> "$report"
  fi
  echo >> "$report"
done
cat "$report"
