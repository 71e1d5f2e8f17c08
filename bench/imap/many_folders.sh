#!/bin/bash
# One session through 150,000 folders on the real Dovecot, with Debian's default TCP buffers:
# connect, the folder list with its counts (checked against the Maildir), then INBOX's first
# page on the same session, each step timed. As root, from the source tree, after building
# bench_imap_many_folders (-DVELMORIND_BENCH=ON):
#
#   bench/imap/many_folders.sh [--folders 150000] [--messages 200] [--filled-every 1000] [--cold]
#   bench/imap/many_folders.sh --scripted [--folders 150000] [--messages 200] [--filled-every 1000]
#
# Dovecot needs a tenth of a second or more per folder at that size, so the full run cannot end
# there; --scripted plays the same session against tests/fake_imap/fake_imap.py instead, which
# also stops reading while its answers wait (many_folders_scripted.py).
#
# Dovecot stops reading commands while its own answers wait unread, so with a small receive
# buffer a client that writes every command before reading stalls; a large host tcp_rmem
# hides that. Everything therefore runs in a private network namespace whose tcp_rmem and
# tcp_wmem are set to Debian's defaults, whatever the host uses. The mail servers start inside
# it (their lock file is still the machine's, so the run waits for other runs).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "many_folders.sh: must run as root (network namespace, mail servers)" >&2
    exit 2
fi
echo "host: $(sysctl -n net.ipv4.tcp_rmem | tr '\t' ' ') (tcp_rmem), $(sysctl -n net.ipv4.tcp_wmem | tr '\t' ' ') (tcp_wmem)"
ns="velmorind-folders-$$"
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_rmem="4096 131072 6291456" \
    net.ipv4.tcp_wmem="4096 16384 4194304"
driver=many_folders.py
if [ "${1:-}" = --scripted ]; then
    driver=many_folders_scripted.py
    shift
fi
ip netns exec "$ns" "$root/tests/mailserver/with-mail-servers.sh" \
    python3 "$here/$driver" --client "$root/build/bench_imap_many_folders" "$@"
