#!/bin/bash
# Open (read, unread), first page, move and delete in an INBOX of 20,000 and 100,000 messages:
# the command layer beside Python's imaplib on the real Dovecot. As root, from the source tree,
# after building bench_imap_steps (-DVELMORIND_BENCH=ON):
#
#   bench/imap/steps.sh [--messages 20000,100000] [--rounds 7] [--client BINARY]
#
# The accounts are written to disk by make_account.py (about 0.7 GB for 100,000 messages, in
# the servers' temporary directory, removed afterwards).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "steps.sh: must run as root (mail servers)" >&2
    exit 2
fi
client=(--client "$root/build/bench_imap_steps")
for a in "$@"; do [ "$a" = --client ] && client=(); done
exec "$root/tests/mailserver/with-mail-servers.sh" python3 "$here/steps.py" "${client[@]}" "$@"
