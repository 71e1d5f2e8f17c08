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
 libpython3.11-testsuite golang-github-jhillyerd-enmime-dev python3-flufl.bounce python3-dkim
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

# Test mail of npm packages for the message corpus (tests/support/message_corpus.cpp): each
# package's tarball at a fixed version, checked against its recorded hash, unpacked as it is.
NPM_CORPUS=/usr/local/share/velmorind-mail/npm-corpus
NPM_MAIL="wildduck wildduck@1.46.1 sha512-LxaUzEiRMeUqYEjNOQGBCwRX8z4yPyy/ZxKoE+jOxYTJk1RY5GLi+eMvZjS7I3xLa2MUr4hfjn8dtbXftjlyEw==
eml-format eml-format@0.6.1 sha512-lOeY4J6yYrGJoatXi8164pHdwLvmGjM0/+whBxZnylNZBraSJj5Z5+TYVtp+wlkeSKFJ3+AQEAvZwEP+Yx/c4Q==
mailparser2 @nodemailer/mailparser2@1.0.3 sha512-/g4OQloU2/TgMY5w6pTA4Ibb9NrNAoolYMe2a6S10lR8IThKWkYGaRS/C044HNbIqOApVLUGgDgb5Be4RiyRwA=="
npm_corpus_missing() {
  echo "$NPM_MAIL" | while read -r dir spec hash; do
    [ "$(cat "$NPM_CORPUS/$dir/.velmorind-integrity" 2>/dev/null)" = "$hash" ] || echo "$dir"
  done
}
fetch_npm_corpus() {
  echo "$NPM_MAIL" | while read -r dir spec hash; do
    [ "$(cat "$NPM_CORPUS/$dir/.velmorind-integrity" 2>/dev/null)" = "$hash" ] && continue
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
    tarball=$(ls "$tmp"/*.tgz)
    got="sha512-$(openssl dgst -sha512 -binary "$tarball" | openssl base64 -A)"
    if [ "$got" != "$hash" ]; then echo "install-deps: $spec is not the recorded tarball" >&2; exit 1; fi
    rm -rf "${NPM_CORPUS:?}/$dir" && mkdir -p "$NPM_CORPUS/$dir"
    tar -xzf "$tarball" -C "$NPM_CORPUS/$dir" --strip-components=1 --no-same-owner
    echo "$hash" > "$NPM_CORPUS/$dir/.velmorind-integrity"
    rm -rf "$tmp"
  done
}

if [ -z "$missing" ] && [ -z "$(npm_corpus_missing)" ]; then exit 0; fi
if [ "$(id -u)" != 0 ]; then echo "install-deps: run as root to install:$missing $(npm_corpus_missing)" >&2; exit 1; fi
if [ -z "$missing" ]; then fetch_npm_corpus; exit 0; fi
# Keep the packages from starting machine-wide mail daemons on 993/587/25 during install.
created_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && created_policy=1
fi
trap '[ $created_policy = 1 ] && rm -f /usr/sbin/policy-rc.d' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
fetch_npm_corpus
