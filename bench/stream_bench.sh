#!/usr/bin/env bash
# Stream benchmark: one spool file streamed to N local receivers that
# discard, by stream_to_pool, by a plain C read/write loop and by socat, in
# the same run. Prints aggregate MB/s, CPU seconds per GiB sent and peak
# memory per stream, and the ratios the streamer is judged by.
#   bench/stream_bench.sh [SIZE_MIB] [N ...]   (defaults: 2048, then 1 4 16)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-2048}
shift || true
counts=("$@")
((${#counts[@]})) || counts=(1 4 16)
bin=build/release/bench
[[ -x $bin/stream_driver ]] || scripts/build release >/dev/null
command -v socat >/dev/null || { apt-get update -qq && apt-get install -y -qq socat >/dev/null; }

work=$(mktemp -d /var/tmp/qp-stream-bench.XXXXXX)
receiver_pid=
cleanup() { [[ -n $receiver_pid ]] && kill "$receiver_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

echo "preparing a ${size_mib} MiB spool file..." >&2
for ((i = 0; i < size_mib; i += 64)); do openssl rand $((64 * 1024 * 1024)) >>"$work/image"; done
truncate -s $((size_mib * 1024 * 1024)) "$work/image"
bytes=$(wc -c <"$work/image" | tr -d " ")
port=$((20000 + RANDOM % 20000))
"$bin/discard_receiver" "$port" & receiver_pid=$!
sleep 0.3
cat "$work/image" >/dev/null  # into the page cache

# name N STREAMS_PER_PROCESS command...: prints
# "name N MB/s cpu-s/GiB KiB-per-stream" (peak RSS of the largest process
# divided by the streams it carries).
measure() {
    local name=$1 n=$2 per=$3; shift 3
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null
    read -r wall user sys rss <"$work/time"
    awk -v name="$name" -v n="$n" -v per="$per" -v b="$bytes" -v w="$wall" -v u="$user" -v s="$sys" -v rss="$rss" \
        'BEGIN { total = b * n; printf "%-10s %3d %8.0f MB/s %6.2f cpu-s/GiB %8.0f KiB/stream\n",
                 name, n, total / w / 1e6, (u + s) / (total / 1073741824), rss / per }'
}

socat_streams() {
    local n=$1
    for ((i = 0; i < n; i++)); do
        socat -u "$work/image" "TCP:127.0.0.1:$port" &
    done
    wait
}

results=""
for n in "${counts[@]}"; do
    results+=$(measure streamer "$n" "$n" "$bin/stream_driver" "$work/image" "$port" "$n")$'\n'
    results+=$(measure c-loop "$n" "$n" "$bin/stream_baseline" "$work/image" "$port" "$n")$'\n'
    # One socat process per stream; GNU time reports the largest of them.
    results+=$(measure socat "$n" 1 bash -c "$(declare -f socat_streams); work=$work port=$port socat_streams $n")$'\n'
done
printf "%s" "$results"
printf "%s" "$results" | awk '
    { rate[$1, $2] = $3; if (!($2 in seen)) { seen[$2] = 1; order[++k] = $2 } }
    END {
        for (i = 1; i <= k; i++) {
            n = order[i]
            printf "N=%-3d streamer / c-loop: %.2fx (goal >= 0.9)   streamer / socat: %.2fx (goal >= 1.0)\n",
                   n, rate["streamer", n] / rate["c-loop", n], rate["streamer", n] / rate["socat", n]
        }
    }'
