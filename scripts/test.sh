#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UBSan and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The window package's libraries include only the layers below them.
scripts/check-layers
# Reads of files others can place go through base's placed-file reader.
scripts/check-reads
# The real claude agent, pinned, for the driver's end-to-end test (it skips, saying why,
# when the agent cannot be installed).
agent=build/agent/node_modules/.bin/claude
if [ ! -x "$agent" ] && command -v npm >/dev/null 2>&1; then
  npm install --silent --no-audit --no-fund --prefix build/agent @anthropic-ai/claude-code@2.1.328 >/dev/null 2>&1 ||
    echo "test: could not install the claude agent; its test will be skipped"
fi
# The real codex and gemini agents, pinned, for their drivers' tests (skipped the same way).
for pin in codex=@openai/codex@0.177.3 gemini=@google/gemini-cli@0.72.0; do
  if [ ! -x "build/agent/node_modules/.bin/${pin%%=*}" ] && command -v npm >/dev/null 2>&1; then
    npm install --silent --no-audit --no-fund --prefix build/agent "${pin#*=}" >/dev/null 2>&1 ||
      echo "test: could not install the ${pin%%=*} agent; its tests will be skipped"
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZVT_SANITIZE=ON -DZVT_BUILD_BENCH=ON >/dev/null
cmake --build build/test
# The lock annotations of the Manager and its windows, checked by clang (syntax only).
scripts/check-threads
# Every fuzz target replays its corpus and fuzzes for a short, bounded time; the budget
# caps the whole fuzz step however many targets there are.
ZVT_FUZZ_BUDGET="${ZVT_FUZZ_BUDGET:-180}" fuzz/run.sh "${ZVT_FUZZ_SECONDS:-20}"
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 300
