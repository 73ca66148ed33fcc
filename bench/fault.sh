#!/usr/bin/env bash
# FTP transfers through a lossy wire: portico's card drops frames (both
# directions) with 1 % and 5 % probability (--link-faults, seeded), and
# Python ftplib clients in the lab namespace download and upload in turn.
# Beside each loss rate, the same transfers with no loss in the same run.
# Figures: tried, completed (226 and byte-exact), failed cleanly (a failure
# reply and no partial upload left), corrupted (226 but other bytes: must be
# 0), partial uploads kept (must be 0), no reply (the wire lost more than
# the retries cover); then transfers the client breaks off. The same runs
# with --tcp-window 65535 (windowed TCP), and the time of one 16 MiB RETR under
# 5 % loss with duplication and reordering in both modes, seeds 1 to 10.
# FAULT_TRANSFERS (default 16) and FAULT_SIZE (default 64 KiB) set the run.
set -euo pipefail
. "$KIT_SRC/tests/lab/lib.sh"
count=${FAULT_TRANSFERS:-16}
size=${FAULT_SIZE:-65536}
load="$KIT_SRC/tests/support/ftpload.py"

one() {  # one FAULTS LABEL [PORTICO OPTION...] (COUNT and SIZE from the caller's count, size)
  local faults=$1 label=$2
  shift 2
  lab_create faultbench
  mkdir -p "$LAB_DIR/root"
  echo "anna:$(openssl passwd -6 secret)" >"$LAB_DIR/accounts"
  local extra=("$@")
  [ -n "$faults" ] && extra+=(--link-faults "$faults")
  lab_start_kit portico --drive C="$LAB_DIR/root" --accounts "$LAB_DIR/accounts" "${extra[@]}"
  lab_wait_for 60 lab_exec nc -z -w5 "$LAB_KIT_ADDR" 21 || { echo "portico does not listen" >&2; return 1; }
  local before after json start end
  before=$(ls "/proc/$LAB_KIT_PID/fd" | wc -l)
  start=$SECONDS
  json=$(lab_exec /usr/bin/python3 "$load" faults "$LAB_DIR/root" "$count" "$size" 5)
  end=$SECONDS
  sleep 2
  after=$(ls "/proc/$LAB_KIT_PID/fd" | wc -l)
  /usr/bin/python3 - "$label" "$json" "$before" "$after" "$((end - start))" <<'EOF'
import json, sys
label, r, before, after, secs = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
print(f"{label:<24} tried {r['tried']:3}, completed {r['complete']:3}, failed cleanly {r['failed']:3}, "
      f"corrupted {r['corrupted']} (must be 0), partial kept {r['partial']}, no reply {r['noreply']}; "
      f"{secs} s; replies {' '.join(r['replies']) or '-'}; descriptors {before} -> {after}")
EOF
  lab_destroy
}

# One 16 MiB RETR (FAULT_RETR_SIZE) under 5 % loss, 2 % duplication and 2 %
# reordering, seeds 1 to 10 (FAULT_RETR_SEEDS), in both modes: every one must
# complete byte-exact. Each seed runs in a lab of its own, all at once and
# while the lines above run (the default mode takes minutes a seed, about
# 8 minutes for all), so the times include sharing the machine. Two times each:
# from the RETR command to the 226 reply (the transfer alone: the data
# connection's handshake, the data, its FIN and the reply), and the whole
# session (connect, login, TYPE, PORT, RETR, QUIT).
retr_size=${FAULT_RETR_SIZE:-16777216}
seeds=${FAULT_RETR_SEEDS:-1 2 3 4 5 6 7 8 9 10}
out="$(mktemp -d)"
retr_seed() {  # retr_seed MODE SEED: one JSON line into $out/MODE-SEED.json
  local mode=$1 seed=$2
  (
    # A lab name of its own: the subshells share the script's PID.
    LAB_SEQ=$((seed + ${#mode} * 1000))
    opts=(--link-faults "drop=0.05,dup=0.02,reorder=0.02,seed=$seed")
    [ "$mode" = windowed ] && opts+=(--tcp-window 65535)
    lab_create "fault$seed"
    mkdir -p "$LAB_DIR/root"
    echo "anna:$(openssl passwd -6 secret)" >"$LAB_DIR/accounts"
    lab_start_kit portico --drive C="$LAB_DIR/root" --accounts "$LAB_DIR/accounts" "${opts[@]}"
    lab_wait_for 60 lab_exec nc -z -w5 "$LAB_KIT_ADDR" 21 || { echo "portico does not listen" >&2; exit 1; }
    lab_exec /usr/bin/python3 "$load" faults "$LAB_DIR/root" 1 "$retr_size" "$seed" >"$out/$mode-$seed.json"
  )
}
retr_pids=()
for mode in default windowed; do
  for seed in $seeds; do
    retr_seed "$mode" "$seed" &
    retr_pids+=($!)
  done
done

echo "portico: $KIT_BIN/portico; $count transfers of $size bytes per line, downloads and uploads in turn"
one "" "no loss"
one "drop=0.01,seed=101" "1 % loss"
one "drop=0.05,seed=105" "5 % loss"
one "drop=0.05,dup=0.02,reorder=0.02,seed=107" "5 % + dup/reorder"
one "" "windowed, no loss" --tcp-window 65535
one "drop=0.01,dup=0.01,reorder=0.01,seed=111" "windowed, 1 % each" --tcp-window 65535
one "drop=0.05,seed=105" "windowed, 5 % loss" --tcp-window 65535
one "drop=0.05,dup=0.05,reorder=0.05,seed=115" "windowed, 5 % each" --tcp-window 65535


lab_create faultbench
mkdir -p "$LAB_DIR/root"
echo "anna:$(openssl passwd -6 secret)" >"$LAB_DIR/accounts"
lab_start_kit portico --drive C="$LAB_DIR/root" --accounts "$LAB_DIR/accounts"
lab_wait_for 20 lab_exec nc -z -w5 "$LAB_KIT_ADDR" 21 || { echo "portico does not listen" >&2; exit 1; }
json=$(lab_exec /usr/bin/python3 "$load" aborts "$LAB_DIR/root" 200000)
/usr/bin/python3 - "$json" <<'EOF'
import json, sys
r = json.loads(sys.argv[1])
for x in r["results"]:
    print(f"broken off by the client ({x['op']}): {x['outcome']}, reply \"{x['reply']}\"")
EOF

for pid in "${retr_pids[@]}"; do wait "$pid" || true; done
echo "$retr_size-byte RETR under drop=0.05,dup=0.02,reorder=0.02, seconds per seed: RETR to 226 / whole session with login"
for mode in default windowed; do
  /usr/bin/python3 - "$mode" "$out" $seeds <<'EOF'
import json, os, statistics, sys
mode, out, seeds = sys.argv[1], sys.argv[2], sys.argv[3:]
rows = []
for seed in seeds:
    try:
        with open(os.path.join(out, f"{mode}-{seed}.json")) as f:
            rows.append(json.loads(f.read())["results"][0])
    except (OSError, ValueError, KeyError, IndexError):
        rows.append({"outcome": "no result", "transfer_seconds": None, "seconds": 0})
def t(x):
    return "-" if x is None else "%.1f" % x
print(f"  {mode:<9}" + "  ".join(f"{s}: {t(r['transfer_seconds'])}/{t(r['seconds'])}" +
                                  ("" if r["outcome"] == "complete" else f" ({r['outcome']})")
                                  for s, r in zip(seeds, rows)))
transfers = sorted(r["transfer_seconds"] for r in rows if r["transfer_seconds"] is not None)
if transfers:
    print(f"  {'':<9}RETR to 226: median {statistics.median(transfers):.1f} s, max {transfers[-1]:.1f} s; "
          f"whole session: max {max(r['seconds'] for r in rows):.1f} s; "
          f"{sum(r['outcome'] == 'complete' for r in rows)}/{len(rows)} byte-exact")
EOF
done
rm -rf "$out"
