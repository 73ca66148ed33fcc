#!/usr/bin/env bash
# make bench: runs every benchmark script in bench/ and prints one report.
# Each script prints its figures, each beside its reference from the same run.
# A line on standard error as each step starts and ends (its time taken);
# then bench/report.py explains the figures, flags those that miss their own
# target and draws the chart. In build/bench/: report.txt (explained),
# report-raw.txt (the scripts' lines as they came), chart.svg and chart.png.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export KIT_SRC="$(dirname "$here")"
export KIT_BIN="${KIT_BIN:-$KIT_SRC/build/bin}"
out="$KIT_SRC/build/bench"
mkdir -p "$out"
raw="$out/report-raw.txt"
{
  echo "netkit benchmark report, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "each figure stands beside its reference from the same run"
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r)"
  echo
} > "$raw"
# The wire first (ping, TCP), then the FTP server (transfers, load, faults),
# then the rest in name order.
order=()
for first in ping tcp_throughput ftp load fault idle; do
  for script in "$here/$first".sh "$here/$first"_*.sh; do [ -f "$script" ] && order+=("$script"); done
done
for script in "$here"/*.sh; do
  [[ " ${order[*]} " == *" $script "* ]] || order+=("$script")
done
steps=()
for script in "${order[@]}"; do [ "$(basename "$script")" = run.sh ] || steps+=("$script"); done

took() {  # seconds as "1 min 35 s"
  local s=$1
  if [ "$s" -ge 60 ]; then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi
}
started=$SECONDS
n=0
for script in "${steps[@]}"; do
  n=$((n + 1))
  name="$(basename "$script" .sh)"
  echo "bench: [$n/${#steps[@]}] $name: started at $(date '+%H:%M:%S')" >&2
  begin=$SECONDS
  body="$out/$name.out"
  result=ok
  timeout 900 bash "$script" > "$body" 2> "$out/$name.err" || result="failed: see $out/$name.err"
  echo "== $name ($(took $((SECONDS - begin))))" >> "$raw"
  cat "$body" >> "$raw"
  [ "$result" = ok ] || echo "($result)" >> "$raw"
  echo >> "$raw"
  echo "bench: [$n/${#steps[@]}] $name: $result, took $(took $((SECONDS - begin)))" >&2
done
echo "bench: all ${#steps[@]} steps took $(took $((SECONDS - started))); explaining the figures and drawing the chart" >&2
if ! /usr/bin/python3 "$here/report.py" "$raw" "$out"; then
  echo "bench: the report could not be explained; the scripts' lines as they came:" >&2
  cp "$raw" "$out/report.txt"
fi
cat "$out/report.txt"
