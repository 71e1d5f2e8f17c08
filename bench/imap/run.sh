#!/bin/bash
# Login -> folder list with counts (31 folders) at 0, 20 and 50 ms round trip, ImapClient beside
# Python's imaplib, with round-trip counts. As root, from the source tree:
#
#   bench/imap/run.sh [LABEL=BINARY ...]     (default: new=build/bench_imap_login_folders)
#
# e.g. bench/imap/run.sh old=/tmp/old/build/bench_imap_login_folders new=build/bench_imap_login_folders
#
# Everything runs in a private network namespace with its own loopback, so no delay ever
# touches the machine's loopback (other test runs use it). The mail servers start inside it
# (tests/mailserver/with-mail-servers.sh: its ports are free there; its lock file is still
# the machine's, so it waits for other runs). The delay comes from tc netem on that loopback
# when the kernel has it, else from the delaying relay in login_folders.py, which holds each
# chunk for half the round trip per direction and charges TCP's handshake to the first bytes;
# its forwarding cost (Python threads) falls on every client alike, the 0 ms rows show it.
# Round trips are counted at the relay either way.
#   VM_BENCH_RTT=0,20,50  VM_BENCH_ROUNDS=5  VM_BENCH_RUNS=2
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "run.sh: must run as root (network namespace, mail servers)" >&2
    exit 2
fi
clients=()
for c in "$@"; do clients+=(--client "$c"); done
[ $# -gt 0 ] || clients=(--client "new=$root/build/bench_imap_login_folders")

ns="velmorind-bench-$$"
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip netns exec "$ns" ip link set lo up

netem=()
if ip netns exec "$ns" tc qdisc add dev lo root netem delay 0ms 2>/dev/null; then
    netem=(--netem "tc qdisc change dev lo root netem delay {}ms")
else
    echo "run.sh: no netem qdisc in this kernel (CONFIG_NET_SCH_NETEM); using the relay's delay" >&2
fi

ip netns exec "$ns" "$root/tests/mailserver/with-mail-servers.sh" \
    python3 "$here/login_folders.py" "${clients[@]}" "${netem[@]}" \
    --rtt "${VM_BENCH_RTT:-0,20,50}" --rounds "${VM_BENCH_ROUNDS:-5}" --runs "${VM_BENCH_RUNS:-2}"
