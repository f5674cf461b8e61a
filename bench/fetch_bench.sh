#!/usr/bin/env bash
# Download benchmark: one 2 GiB image from a local server, fetched by
# fetch_image and by baselines in the same run. Prints MB/s and CPU seconds
# per GiB of the client for each, and the ratios the fetch is judged by.
#   bench/fetch_bench.sh [SIZE_MIB]   (default 2048; needs a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-2048}
bin=build/release/bench
[[ -x $bin/fetch_driver ]] || scripts/build release >/dev/null

work=$(mktemp -d /var/tmp/qp-fetch-bench.XXXXXX)
server_pid=
cleanup() { [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

echo "preparing a ${size_mib} MiB image..." >&2
# openssl rand takes at most 2^31-1 bytes at a time: write 64 MiB pieces.
for ((i = 0; i < size_mib; i += 64)); do
    openssl rand $((64 * 1024 * 1024)) >>"$work/image"
done
truncate -s $((size_mib * 1024 * 1024)) "$work/image"
sha=$(sha256sum "$work/image" | cut -d' ' -f1)
bytes=$(wc -c <"$work/image" | tr -d " ")
port=$((20000 + RANDOM % 20000))
"$bin/file_server" "$port" "$work/image" & server_pid=$!
sleep 0.3
url="http://127.0.0.1:$port/image.zfs"
mkdir -p "$work/spool"

# Runs a command under /usr/bin/time, best wall time of $rounds runs;
# prints "name MB/s cpu_s_per_GiB" for that run.
rounds=${ROUNDS:-3}
measure() {
    local name=$1; shift
    local best=
    for ((r = 0; r < rounds; r++)); do
        rm -f "$work"/out "$work"/spool/*
        sync
        /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null
        read -r wall user sys <"$work/time"
        if [[ -z $best ]] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
            best="$wall $user $sys"
        fi
    done
    read -r wall user sys <<<"$best"
    awk -v n="$name" -v b="$bytes" -v w="$wall" -v u="$user" -v s="$sys" \
        'BEGIN { printf "%-22s %8.0f MB/s %6.2f cpu-s/GiB\n", n, b / w / 1e6, (u + s) / (b / 1073741824) }'
}

# One unmeasured pass so that the image is in the page cache and the
# writeback of its creation is over before anything is timed.
curl -s -o /dev/null "$url"
sync

results=$(
    measure "fetch_image" "$bin/fetch_driver" "$url" "$sha" "$bytes" "$work/spool"
    measure "c-baseline" "$bin/fetch_baseline" "$url" "$work/out"
    measure "curl|tee|sha256sum" bash -c "curl -s '$url' | tee '$work/out' | sha256sum"
    measure "curl-o-file" curl -s -o "$work/out" "$url"
    measure "curl-o-devnull" curl -s -o /dev/null "$url"
)
echo "$results"
echo "$results" | awk '
    { rate[$1] = $2; cpu[$1] = $4 }
    END {
        printf "fetch / c-baseline throughput: %.2fx (goal >= 1.0)\n", rate["fetch_image"] / rate["c-baseline"]
        printf "fetch / c-baseline cpu per GiB: %.2fx (goal <= 1.1)\n", cpu["fetch_image"] / cpu["c-baseline"]
        printf "fetch / curl|tee|sha256sum throughput: %.2fx\n", rate["fetch_image"] / rate["curl|tee|sha256sum"]
        printf "fetch / curl -o FILE throughput: %.2fx (stretch goal >= 0.8)\n", rate["fetch_image"] / rate["curl-o-file"]
    }'
