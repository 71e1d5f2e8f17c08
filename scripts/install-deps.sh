#!/bin/sh
# Installs every Debian package the build and the tests need. Idempotent: when all are
# present it only checks and returns.
set -eu
PKGS="build-essential cmake ninja-build pkg-config git ca-certificates openssl
 libgtest-dev libgmock-dev libbenchmark-dev
 nlohmann-json3-dev libspdlog-dev libfmt-dev libgmime-3.0-dev libcurl4-openssl-dev libssl-dev
 libicu-dev libhowardhinnant-date-dev libasio-dev libxml2-dev libbrotli-dev libc-ares-dev
 libgtk-3-dev libwebkit2gtk-4.1-dev
 clang-14 libclang-rt-14-dev
 dovecot-imapd dovecot-lmtpd postfix util-linux procps python3 curl
 libpython3.11-testsuite golang-github-jhillyerd-enmime-dev
 libxapian30 libical3
 xvfb xauth x11-utils libxtst6 webkit2gtk-driver fonts-noto-cjk fonts-noto-color-emoji fonts-dejavu-core imagemagick
 chromium binutils-mingw-w64-x86-64 node-dompurify"
# The page tests need Node.js and npm; take Debian's unless a Node.js is already installed.
command -v node >/dev/null 2>&1 || PKGS="$PKGS nodejs"
command -v npm >/dev/null 2>&1 || PKGS="$PKGS npm"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -q '^installed$' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then echo "install-deps: run as root to install:$missing" >&2; exit 1; fi
# Keep the packages from starting machine-wide mail daemons on 993/587/25 during install.
created_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && created_policy=1
fi
trap '[ $created_policy = 1 ] && rm -f /usr/sbin/policy-rc.d' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
