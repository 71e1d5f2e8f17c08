#!/bin/bash
# Installs what is needed, builds, and runs every test: the unit and integration tests against
# real mail servers, the same tests under AddressSanitizer + UBSan and (concurrency) under
# ThreadSanitizer, short fuzzing runs, the page tests in headless Chromium and the real
# window under Xvfb. Exits non-zero on any failure; the last lines are CTest's own summary.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
step() { printf '\n=== %s ===\n' "$*"; }

step "dependencies"
"$ROOT/scripts/install-deps.sh"

TEST_DOMAINS='example.test;sample.test'
step "build (release with debug info)"
# The window tests drive velmorind_mail_automated, the one build of the program that allows it.
cmake -S . -B build -G Ninja -DVELMORIND_DOMAINS="$TEST_DOMAINS" -DVELMORIND_TEST_AUTOMATION=ON >/dev/null
ninja -C build -j"$JOBS"

step "build (address + undefined sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORIND_WITH_SHELL=OFF \
  -DVELMORIND_BENCH=OFF -DVELMORIND_SANITIZE=address,undefined >/dev/null
ninja -C build-asan -j"$JOBS"

step "build (thread sanitizer)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIND_WITH_SHELL=OFF \
  -DVELMORIND_BENCH=OFF -DVELMORIND_SANITIZE=thread >/dev/null
ninja -C build-tsan -j"$JOBS"

step "build (fuzzers, clang)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIND_WITH_SHELL=OFF \
  -DVELMORIND_BENCH=OFF -DVELMORIND_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
ninja -C build-fuzz -j"$JOBS"

step "fuzzing, ${FUZZ_SECONDS}s per target"
pids=()
for f in build-fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  corpus="build-fuzz/corpus-$(basename "$f")"; mkdir -p "$corpus"
  name=$(basename "$f"); dict="fuzz/${name#fuzz_}.dict"; dictarg=()
  [ -f "$dict" ] && dictarg=(-dict="$dict")
  "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 "${dictarg[@]}" \
    "$corpus" >"$f.log" 2>&1 &
  pids+=("$!:$f")
done
for p in "${pids[@]}"; do
  if ! wait "${p%%:*}"; then echo "fuzzer ${p#*:} failed:"; tail -40 "${p#*:}.log"; exit 1; fi
  echo "fuzzer ${p#*:}: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "${p#*:}.log" || echo done)"
done

step "page tests (headless Chromium)"
if [ -x tests/ui/run.sh ]; then tests/ui/run.sh; fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
step "tests under address + undefined sanitizers"
tests/mailserver/with-mail-servers.sh ctest --test-dir build-asan --output-on-failure -j4 -LE 'bench|slow'

step "concurrency tests under thread sanitizer"
tests/mailserver/with-mail-servers.sh ctest --test-dir build-tsan --output-on-failure -j4 -L commands

step "all tests"
tests/mailserver/with-mail-servers.sh ctest --test-dir build --output-on-failure -j4 -LE bench
