#!/usr/bin/env bash
# Every benchmark that is judged against a baseline, through the release
# daemon on a throwaway broker node, with the baselines in the same
# interleaved rounds (median and range), then one table of ratios and goals.
#   bench/all.sh [SIZE_MIB] [ROUNDS]   (defaults: 1024 MiB, 5 rounds)
# BENCH_TMPDIR (default /var/tmp) holds the images, the spool and the
# baselines' output files: on disk, as a storage host has them, so that the
# figures include what the disk costs; BENCH_TMPDIR=/dev/shm keeps them in
# memory, to see the daemon apart from this machine's writeback.
# The in-process drivers (bench/fetch_bench.sh, bench/stream_bench.sh) stay
# for profiling; their figures are not the ones that count.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-5}
tmp=${BENCH_TMPDIR:-/var/tmp}
command -v nginx >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
}
scripts/build release >/dev/null
scripts/build portable quarn-pellofin >/dev/null
bin=build/release/bench
out=$(mktemp)
portable_out=$(mktemp)
splice_out=$(mktemp)
trap 'rm -f "$out" "$portable_out" "$splice_out"' EXIT

run_into() {  # output file, title, command...
  local into=$1
  echo "== $2"
  shift 2
  "$@" | tee -a "$into"
  echo
}
run() { run_into "$out" "$@"; }
run "fetch over HTTP ($size_mib MiB)" env TMPDIR="$tmp" "$bin/daemon_bench" fetch "$size_mib" "$rounds" http
run "fetch over HTTPS ($size_mib MiB)" env TMPDIR="$tmp" "$bin/daemon_bench" fetch "$size_mib" "$rounds" https
run "stream ($size_mib MiB; 1, 4 and 16 pools)" env TMPDIR="$tmp" "$bin/daemon_bench" stream "$size_mib" "$rounds" 1 4 16
# On loopback the receiving side's TCP work runs in whichever process runs
# the softirq, and the receivers' copy out of the socket favours a sender
# that copied (its bytes are still in the cache): the same streams to
# receivers that splice to /dev/null, copying nothing.
run_into "$splice_out" "stream to receivers that copy nothing ($size_mib MiB; 1, 4 and 16 pools)" \
  env TMPDIR="$tmp" QP_BENCH_RECEIVERS=splice "$bin/daemon_bench" stream "$size_mib" "$rounds" 1 4 16
# The daemon as FreeBSD compiles it (no RWF_NOWAIT: every block from the
# blocking pool) beside the Linux build, in the same rounds.
run_into "$portable_out" "stream, the FreeBSD I/O path against the Linux one ($size_mib MiB; 1, 4 and 16 pools)" \
  env TMPDIR="$tmp" QP_BENCH_SERVICE="$PWD/build/portable/src/quarn-pellofin" \
  QP_BENCH_SERVICE_BEFORE="$PWD/build/release/src/quarn-pellofin" \
  "$bin/daemon_bench" stream "$size_mib" "$rounds" 1 4 16
run "streams to qp-receive, confirmed and plain, and into socat ($size_mib MiB; 1, 4 and 16 pools)" env TMPDIR="$tmp" "$bin/daemon_bench" confirm "$size_mib" "$rounds" 1 4 16
run "many downloads at once (128 MiB each)" env TMPDIR="$tmp" "$bin/daemon_bench" many 128 2 1 4 16 64
run "ten jobs for one image, SPOOL_SHARE=1 ($size_mib MiB)" env TMPDIR="$tmp" "$bin/daemon_bench" share "$size_mib" "$rounds" 10
run "a kept image beside a download, SPOOL_CACHE_BYTES ($size_mib MiB)" env TMPDIR="$tmp" "$bin/daemon_bench" cache "$size_mib" "$rounds"
run "status round trips" "$bin/daemon_bench" status 500 "$rounds"
run "one stream while 16 clients poll a page of 10,000 jobs (256 MiB)" env TMPDIR="$tmp" "$bin/daemon_bench" jobspage 10000 256 "$rounds" 16
run "idle daemon" "$bin/daemon_bench" idle "$rounds"
run "load: 200 jobs at once, 20 rounds" "$bin/load_bench" 200 20
run "publish (2000)" "$bin/publish_bench" 2000

sendfile_rows() {  # what the receivers were ("" for reading ones), output file
  awk -v receivers="$1" '
    /^stream N=[0-9]+ \/ C sendfile/ {
      split($2, n, "=")
      printf "| stream N=%s / C sendfile%s, throughput | %s | >= 1.0 |\n", n[2], receivers, $6
      printf "| stream N=%s / C sendfile%s, CPU per GiB | %s | <= 1.2 at N=16 |\n", n[2], receivers, $8
      printf "| stream N=%s / C sendfile%s, CPU per GiB of sender and receivers | %s | — |\n", n[2], receivers, $12
    }
  ' "$2"
}

echo "| benchmark | figure | goal |"
echo "|---|---|---|"
awk '
  /^fetch http \/ C two threads/ { printf "| fetch HTTP / C two threads, throughput | %s | >= 1.0 |\n", $7; printf "| fetch HTTP / C two threads, CPU per GiB | %s | <= 1.1 |\n", $9 }
  /^fetch https \/ curl -o FILE/ { printf "| fetch HTTPS / curl -o FILE | %s | >= 0.95 |\n", $7 }
  /^stream N=[0-9]+ \/ C loop/ {
    split($2, n, "=")
    printf "| stream N=%s / C loop, throughput | %s | >= 0.9 |\n", n[2], $6
    printf "| stream N=%s / C loop, CPU per GiB | %s | <= 1.2 |\n", n[2], $8
    printf "| stream N=%s, KiB per stream above the daemon at rest | %s | <= 600 |\n", n[2], $12
  }
  /^confirm N=/ { split($2, n, "="); printf "| confirmed / plain stream to qp-receive N=%s | %s | >= 0.9 |\n", n[2], $7 }
  /^qp-receive --no-fsync N=/ { split($3, n, "="); printf "| qp-receive --no-fsync / socat N=%s | %s | >= 0.9 |\n", n[2], $6 }
  /^many downloads: aggregate at 64 \/ C processes/ { printf "| many downloads, aggregate at 64 / C processes at 64 | %s | >= 0.9 |\n", $NF; next }
  /^many downloads: aggregate at 64/ { printf "| many downloads, aggregate at 64 / at 4 | %s (C processes %s | >= 0.9 |\n", $9, $12 }
  /^share: 10 jobs/ { printf "| SPOOL_SHARE: 10 jobs / one job, time until ready | %s | <= 1.1 |\n", $NF }
  /^cache: hit/ { printf "| SPOOL_CACHE_BYTES: a cache hit until ready (a download: %s ms) | %s ms | < 50 ms |\n", $8, $3 }
  /^jobs page: daemon stream polled/ { printf "| stream while 16 clients poll 10,000 jobs / quiet | %s | <= 1.2 |\n", $NF }
  /^status round trips \/ plain relay/ { printf "| status round trips / plain relay | %s | — |\n", $7 }
  /^idle:/ { printf "| idle: exec to consuming | %s ms | <= 50 |\n| idle: RSS at rest | %s MiB | <= 15 |\n| idle: threads at rest | %s | — |\n", $2, $6, $9 }
  /^peak RSS/ { printf "| load 200x20: peak RSS | %s MiB | <= 64 |\n", $3 }
  /^RSS after round 2 and/ { printf "| load 200x20: RSS after round 20 / after round 2 | %s | <= 1.1 |\n", $NF }
  /^load: jobs\/s/ { sub(/,$/, "", $3); printf "| load 200x20: jobs/s, CPU s per round (median) | %s, %s | — |\n", $3, $5 }
  /^plain +publish_with_retry/ { printf "| plain publish / librabbitmq | %sx | >= 0.9 |\n", $7 }
  /^confirmed publish_with_retry/ { printf "| confirmed publish / librabbitmq | %sx | >= 0.9 |\n", $7 }
' "$out"
sendfile_rows "" "$out"
awk '
  /^stream N=[0-9]+ \/ daemon before/ {
    split($2, n, "=")
    printf "| stream N=%s, FreeBSD I/O path / Linux path, throughput | %s | >= 0.9 |\n", n[2], $6
    printf "| stream N=%s, FreeBSD I/O path / Linux path, CPU per GiB | %s | <= 1.2 |\n", n[2], $8
  }
' "$portable_out"
sendfile_rows ", receivers copying nothing" "$splice_out"
