#!/bin/sh
# scripts/check-layers against a copy of the tree with includes planted
# that run up, sideways and round the include roots: each must be named,
# and the tree as it is must pass.
#   tests/layers/planted_includes.sh SOURCE_DIR
set -eu
src=$1
check=$src/scripts/check-layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$check" "$src" >"$work/clean.out" 2>&1 || { cat "$work/clean.out"; fail "the tree itself fails"; }

for d in src quarn_observability quarn_rabbitmq quarn_sync; do cp -R "$src/$d" "$work/"; done
# The file, the include planted at its end, and what the check must say.
while IFS='|' read -r file include expected; do
	cp "$work/$file" "$work/$file.orig"
	line=$(($(wc -l <"$work/$file") + 1))
	expected=$(echo "$expected" | sed "s/@LINE@/$line/")
	printf '#include "%s"\n' "$include" >>"$work/$file"
	if "$check" "$work" >"$work/out" 2>&1; then
		fail "$file including $include passed"
	fi
	grep -qF "$expected" "$work/out" || { cat "$work/out"; fail "no \"$expected\""; }
	mv "$work/$file.orig" "$work/$file"
	echo "refused: $file including $include"
done <<'CASES'
src/transfer/url.cpp|../methods/params.hpp|src/transfer/url.cpp:@LINE@: includes "../methods/params.hpp": a path with "../" steps round the include roots
src/runtime/task.cpp|../../quarn_rabbitmq/src/core.hpp|includes "../../quarn_rabbitmq/src/core.hpp": a path with "../"
src/registry/registry.cpp|main/config.hpp|includes "main/config.hpp", but registry may include only its own headers and those of quarn_observability, quarn_sync, runtime, transfer
src/transfer/send.cpp|counters/metrics.hpp|includes "counters/metrics.hpp", but transfer may include only its own headers and those of quarn_observability, quarn_sync, runtime
src/transfer/download.cpp|registry/job.hpp|includes "registry/job.hpp", but transfer may include
src/job/runner.cpp|ops/metrics.hpp|includes "ops/metrics.hpp", but job may include
src/amqp/consumer.cpp|methods/mod.hpp|includes "methods/mod.hpp", but amqp may include
src/methods/status.cpp|ops/metrics_server.hpp|includes "ops/metrics_server.hpp", but methods may include
src/runtime/task.cpp|quarn_rabbitmq/pool.hpp|includes "quarn_rabbitmq/pool.hpp", but runtime may include
quarn_sync/include/quarn_sync/gate.hpp|quarn_observability/log.hpp|includes "quarn_observability/log.hpp", but quarn_sync may include only its own headers
quarn_observability/src/lib.cpp|runtime/task.hpp|includes "runtime/task.hpp", but quarn_observability may include
CASES
"$check" "$work" >/dev/null || fail "the copy with every plant taken out fails"
echo "planted_includes: passed"
