#!/bin/bash
# Adds a fresh, empty mail account to the servers started by with-mail-servers.sh:
#   tests/mailserver/add-user.sh ADDRESS PASSWORD
# Prints nothing on success; the account works at once. Meant for CMD of with-mail-servers.sh
# (VM_TEST_DIR set). Dovecot reads $VM_TEST_DIR/passwd/ADDRESS at the first login, and Postfix
# accepts every address of the two domains.
# Exit codes: 0 added, 1 error, 2 usage or bad input, 3 the address exists already.
set -u
if [ $# -ne 2 ]; then
    echo "usage: $0 ADDRESS PASSWORD" >&2
    exit 2
fi
if [ -z "${VM_TEST_DIR:-}" ] || [ ! -d "$VM_TEST_DIR/passwd" ]; then
    echo "add-user: VM_TEST_DIR is not set; run under tests/mailserver/with-mail-servers.sh" >&2
    exit 2
fi
address=${1,,}   # Dovecot looks users up in lower case
password=$2
domain=${address#*@}
# The passwd-file format is colon separated, and the address becomes a file and directory name.
if ! [[ "$address" =~ ^[a-z0-9_+-][a-z0-9._+-]*@[a-z0-9.-]+$ ]]; then
    echo "add-user: '$1' is not a plain address (letters, digits, . _ + - before the @)" >&2
    exit 2
fi
if [ "$domain" != "${VM_TEST_DOMAIN:-example.test}" ] && [ "$domain" != "${VM_TEST_DOMAIN2:-sample.test}" ]; then
    echo "add-user: the servers deliver only to ${VM_TEST_DOMAIN:-example.test} and ${VM_TEST_DOMAIN2:-sample.test}, not '$domain'" >&2
    exit 2
fi
if [ -z "$password" ] || [[ "$password" == *[:$'\n'$'\r']* ]]; then
    echo "add-user: the password must be non-empty, without ':' or line breaks" >&2
    exit 2
fi
uid=5000
[ -r "$VM_TEST_DIR/mail-uid" ] && read -r uid < "$VM_TEST_DIR/mail-uid"
home="$VM_TEST_DIR/mail/$address"
entry="$VM_TEST_DIR/passwd/$address"
# The directories first, so that the account is complete once its file appears. The file is
# written aside and linked into place: atomic, and of two calls for one address one fails.
install -d -o "$uid" -g "$uid" "$home" "$VM_TEST_DIR/rawlog/$address" || exit 1
tmp="$VM_TEST_DIR/passwd/.new.$$"
printf '%s:{PLAIN}%s:%s:%s::%s\n' "$address" "$password" "$uid" "$uid" "$home" > "$tmp" || exit 1
if ! ln "$tmp" "$entry" 2>/dev/null; then
    rm -f "$tmp"
    if [ -e "$entry" ]; then
        echo "add-user: $address exists already" >&2
        exit 3
    fi
    echo "add-user: cannot create $entry" >&2
    exit 1
fi
rm -f "$tmp"
