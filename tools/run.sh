#!/bin/sh
# Runs the desktop program from a build directory (default: build). With no display to show
# the window on, it runs under a private Xvfb display instead.
#   tools/run.sh [BUILD_DIR]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="${1:-$ROOT/build}/velmorind_mail"
[ -x "$BIN" ] || { echo "run: $BIN not built (cmake --build ${1:-build})" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$BIN"
fi
exec "$BIN"
