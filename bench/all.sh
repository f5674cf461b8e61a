#!/usr/bin/env bash
# Every benchmark that is judged against a baseline, one after another, and
# one table of their ratios at the end (each benchmark's own output above it).
#   bench/all.sh [SIZE_MIB] [COUNT]   (defaults: 1024 MiB for fetch and stream,
#                                      2000 messages for publish and requests)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
count=${2:-2000}
scripts/build release >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT

run() {  # title, command...
  echo "== $1"
  shift
  "$@" | tee -a "$out"
  echo
}
run "fetch ($size_mib MiB)" bench/fetch_bench.sh "$size_mib"
run "stream ($size_mib MiB; 1, 4 and 16 pools)" bench/stream_bench.sh "$size_mib" 1 4 16
run "publish ($count)" build/release/bench/publish_bench "$count"
run "requests ($count, 16 in flight)" build/release/bench/request_bench "$count" 16
run "requests ($count, one at a time)" build/release/bench/request_bench "$count" 1

echo "| benchmark | ratio | goal |"
echo "|---|---|---|"
awk '
  /^fetch \/ c-baseline throughput/ { printf "| fetch / C baseline, throughput | %s | >= 1.0 |\n", $5 }
  /^fetch \/ c-baseline cpu per GiB/ { printf "| fetch / C baseline, CPU per GiB | %s | <= 1.1 |\n", $7 }
  /^fetch \/ curl -o FILE/ { printf "| fetch / curl -o FILE | %s | >= 0.8 (stretch) |\n", $7 }
  /^N=.*streamer \/ c-loop/ {
    split($0, a, /[ =]+/)
    printf "| stream N=%s / C loop | %s | >= 0.9 |\n", a[2], $5
    printf "| stream N=%s / socat | %s | >= 1.0 |\n", a[2], $12
  }
  /^plain +publish_with_retry/ { printf "| plain publish / librabbitmq | %s | >= 0.9 |\n", $7 }
  /^confirmed publish_with_retry/ { printf "| confirmed publish / librabbitmq | %s | >= 0.9 |\n", $7 }
  /^[0-9]+ status requests, at most/ { window = $6 }
  /^ratio \(service \/ relay\)/ { printf "| status requests (%s in flight) / plain relay | %s | — |\n", window, $5 }
' "$out"
