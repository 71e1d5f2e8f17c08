#!/bin/bash
# Try the whole client on this machine: installs what is needed, builds build/ (the same build
# the tests use), starts a local Dovecot and Postfix with a demo account holding a few messages,
# prints the demo login and opens the window. Without a display the window runs under Xvfb and
# a screenshot of it is written to build/screenshots/run-login.png. Closing the window (or
# Ctrl-C) stops the mail servers. Needs root (mail ports, private mount namespace).
# VELMORIND_BUILD_DIR picks another build directory, JOBS the build's parallel jobs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
if [ "$(id -u)" != 0 ]; then
    echo "run.sh: run as root (the local mail servers need ports below 1024)" >&2
    exit 2
fi

echo "=== dependencies ==="
"$ROOT/scripts/install-deps.sh"

# Both domains of the local servers, as in the tests; one build directory for both. Only the
# program itself is built and run: it allows no WebDriver automation (its test copy does).
BUILD=${VELMORIND_BUILD_DIR:-build}
echo "=== build ($BUILD) ==="
cmake -S . -B "$BUILD" -G Ninja -DVELMORIND_DOMAINS='example.test;sample.test' >/dev/null
ninja -C "$BUILD" -j"${JOBS:-$(nproc)}" velmorind_mail
BUILD=$(cd "$BUILD" && pwd)

export DBUS_SESSION_BUS_ADDRESS=disabled:
echo "=== mail servers and window ==="
exec "$ROOT/tests/mailserver/with-mail-servers.sh" \
    python3 "$ROOT/tests/e2e/demo.py" "$BUILD/velmorind_mail" "$BUILD/screenshots"
