#!/usr/bin/env bash
# Browser tests of the embedded page: installs the pinned Playwright client from the lock file and
# drives the system's Chromium (no browser download). Pass node --test options through "$@".
# The page under test is the one the build assembles (src/ui/index.html with DOMPurify put in), in
# the build directory VELMORIND_BUILD_DIR (default: build/ at the top of the checkout), which
# must have been configured; its page is brought up to date first.
set -euo pipefail
build_dir="$(realpath -m "${VELMORIND_BUILD_DIR:-$(dirname "$0")/../../build}")"
cd "$(dirname "$0")"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  echo "tests/ui/run.sh: no configured build in $build_dir (cmake -S . -B build ..., or set VELMORIND_BUILD_DIR)" >&2
  exit 2
fi
cmake --build "$build_dir" --target velmorind_page >/dev/null
export VELMORIND_PAGE="$build_dir/page/index.html"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
exec node --test "$@" page.test.mjs
