#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UBSan and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The Debian package and the portable archive are built beside the suite, at a lower
# priority and into build/ci-pkg, so no test meets a half-written one; their install checks
# run once both are done.
rm -rf build/ci-pkg
mkdir -p build/ci-pkg
start=$(date +%s)
rm -f build/ci-package.time
(
  t0=$(date +%s)
  ZVT_PKG_OUT=build/ci-pkg nice -n 10 scripts/package.sh --portable
  echo "$(($(date +%s) - t0))" >build/ci-package.time
  echo "test: package and portable archive built in $(($(date +%s) - t0)) s"
) >build/ci-package.log 2>&1 &
pkg=$!
# Each phase's time, printed one a line when the script ends, however it ends.
declare -A took=()
phase() { took[$1]="$(($(date +%s) - $2)) s"; }
phases() {
  local p
  if [ -s build/ci-package.time ]; then took[package]="$(cat build/ci-package.time) s, beside the suite"; fi
  for p in build fuzz suite package install-checks; do
    echo "test: phase $p: ${took[$p]:-not run}"
  done
}
trap 'kill "$pkg" 2>/dev/null || true; phases' EXIT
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
t0=$(date +%s)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZVT_SANITIZE=ON -DZVT_BUILD_BENCH=ON >/dev/null
cmake --build build/test
# The lock annotations of the Manager and its windows, checked by clang (syntax only).
scripts/check-threads
phase build "$t0"
# Every fuzz target replays its corpus and fuzzes for a short, bounded time; the budget
# caps the whole fuzz step however many targets there are.
t0=$(date +%s)
ZVT_FUZZ_BUDGET="${ZVT_FUZZ_BUDGET:-180}" fuzz/run.sh "${ZVT_FUZZ_SECONDS:-20}"
phase fuzz "$t0"
rc=0
t0=$(date +%s)
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 300 || rc=$?
phase suite "$t0"
echo "test: the test suite took $(($(date +%s) - start)) s"
if ! wait "$pkg"; then
  echo "test: scripts/package.sh --portable failed:"
  tail -n 200 build/ci-package.log
  exit 1
fi
trap phases EXIT
tail -n 3 build/ci-package.log
((rc == 0)) || exit "$rc"

# The built files where the checks and the tests look for them; none of these may skip now.
mkdir -p build/pkg
rm -f build/pkg/zvt_*_amd64.deb build/pkg/zvt-desktop_*_amd64.deb build/pkg/orvane_*_amd64.deb \
  build/pkg/{zvt,orvane}-*-linux-amd64.tar.gz build/pkg/{zvt,orvane}-*-linux-amd64.tar.gz.sha256 build/pkg/latest.json
mv build/ci-pkg/* build/pkg/
log=build/ci-install-checks.log
t0=$(date +%s)
ctest --test-dir build/test --output-on-failure --timeout 300 \
  -R '^(zvt_deb_check|zvt_deb_install_check|zvt_portable_check|Update\.Portable.*|GuestScripts\.InstallPlacesThePortableRelease)$' | tee "$log"
phase install-checks "$t0"
if grep -q 'Skipped' "$log"; then
  echo "test: an install check skipped although the package and the archive were built"
  exit 1
fi
trap - EXIT
phases
echo "test: done in $(($(date +%s) - start)) s"
