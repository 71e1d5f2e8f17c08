#!/usr/bin/env bash
# Browser tests of the embedded page: installs the pinned Playwright client from the lock file and
# drives the system's Chromium (no browser download). Pass node --test options through "$@".
set -euo pipefail
cd "$(dirname "$0")"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
exec node --test "$@" page.test.mjs
