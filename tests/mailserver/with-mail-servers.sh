#!/bin/bash
# Runs CMD ARGS... next to a real Dovecot, Postfix and Cyrus IMAP on 127.0.0.1, inside a private mount
# namespace in which the test host names resolve to 127.0.0.1 and the system CA bundle also
# trusts a throw-away test CA. Returns CMD's exit code. Needs root. See README.md here.
#
#   VM_TEST_KEEP=1     keep the temp dir when CMD or the start failed (removed otherwise)
#   VM_TEST_VERBOSE=1  print start and stop times
#   VM_TEST_WAIT=N     seconds to wait for another run of this script to end (default 900)
#
# Every process start is slow on a loaded machine, so the script uses shell built-ins where it
# can and starts the servers side by side.
set -u

if [ $# -eq 0 ]; then
    echo "usage: $0 CMD [ARGS...]" >&2
    exit 2
fi
if [ "$(id -u)" != 0 ]; then
    echo "with-mail-servers: must run as root (ports below 1024, mount namespace)" >&2
    exit 2
fi
export PATH="$PATH:/usr/sbin:/sbin"
for tool in dovecot postfix openssl unshare ss; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-mail-servers: '$tool' is missing (apt-get install dovecot-imapd dovecot-lmtpd postfix openssl)" >&2
        exit 2
    fi
done

DOMAIN=example.test
DOMAIN2=sample.test
WRONG_HOST=wrong.example.test
MAIL_UID=5000
PORTS=(993:IMAPS 1993:"IMAPS without MOVE" 587:"SMTP submission with STARTTLS"
       465:"SMTP submission with implicit TLS" 2587:"SMTP submission without STARTTLS"
       3993:"Cyrus IMAPS, Debian's settings" 4993:"Cyrus IMAPS, upstream defaults")
CYRUS_UID=5001   # the "cyrus" user of the private passwd file the Cyrus servers see

log() { [ -n "${VM_TEST_VERBOSE:-}" ] && echo "with-mail-servers: $*" >&2; return 0; }
die() { echo "with-mail-servers: $*" >&2; exit 1; }
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $(( t / 1000 )); }

# The entries of PORTS that have a listener, from one `ss` call.
busy_ports() {
    local addr entry
    local -A listening=()
    while read -r _ _ _ addr _; do listening[${addr##*:}]=1; done < <(ss -Hltn 2>/dev/null)
    for entry in "${PORTS[@]}"; do
        if [ -n "${listening[${entry%%:*}]:-}" ]; then echo "$entry"; fi
    done
}

# A process that is gone or only a zombie (PID 1 here reaps late) counts as stopped.
alive() {
    local state
    { read -r state < "/proc/$1/stat"; } 2>/dev/null || return 1
    state=${state##*) }
    [ "${state%% *}" != Z ]
}

# The PID in a pid file, waiting up to 5 s (or $2 tenths of a second) for the file.
wait_pidfile() {
    local i pid
    for ((i = 0; i < ${2:-50}; i++)); do
        if [ -s "$1" ] && read -r pid < "$1" && [ -n "$pid" ]; then echo "$pid"; return 0; fi
        sleep 0.1
    done
    return 1
}

# The direct children of the given PIDs, read from /proc without starting a process.
children_of() {
    local -A parent=()
    local pid stat rest
    for pid in "$@"; do parent[$pid]=1; done
    for stat in /proc/[0-9]*/stat; do
        { read -r rest < "$stat"; } 2>/dev/null || continue
        rest=${rest##*) }   # state ppid ...
        rest=${rest#* }
        if [ -n "${parent[${rest%% *}]:-}" ]; then pid=${stat#/proc/}; echo "${pid%/stat}"; fi
    done
}

# TERM, then KILL for what is still there after 5 s.
stop_pids() {
    local pid i left
    for pid in "$@"; do alive "$pid" && kill -TERM "$pid" 2>/dev/null; done
    for ((i = 0; i < 100; i++)); do
        left=0
        for pid in "$@"; do alive "$pid" && left=1; done
        [ $left = 0 ] && return 0
        sleep 0.05
    done
    for pid in "$@"; do
        if alive "$pid"; then
            echo "with-mail-servers: PID $pid did not stop on TERM, killing it" >&2
            kill -KILL "$pid" 2>/dev/null
        fi
    done
}

D=""
started=()   # pid files of the servers launched so far
cleanup() {
    local rc=$? t0 pids=() kids=() f pid
    trap - EXIT INT TERM HUP
    [ -z "$D" ] && exit "$rc"
    t0=$(now_ms)
    # After an interrupted start: let a Postfix start finish, and give a just-launched master
    # the moment it needs to write its pid file.
    [ -n "${postfix_start:-}" ] && wait "$postfix_start" 2>/dev/null
    for f in "${started[@]}"; do
        pid=$(wait_pidfile "$f" 10) && pids+=("$pid")
    done
    # Dovecot's master alone takes over a second to stop; with its children told at the same
    # time, a tenth of that.
    [ ${#pids[@]} -gt 0 ] && mapfile -t kids < <(children_of "${pids[@]}")
    [ ${#pids[@]} -gt 0 ] && stop_pids "${pids[@]}" "${kids[@]}"
    log "stopped in $(( $(now_ms) - t0 )) ms"
    if [ "$rc" != 0 ] && [ "${VM_TEST_KEEP:-}" = 1 ]; then
        echo "with-mail-servers: exit code $rc; kept $D (logs: dovecot*.log, postfix.log)" >&2
    else
        rm -rf "$D"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The ports are the machine's: one run at a time across every checkout on this machine, so the
# lock is one fixed file, not something in this checkout; long-lived children get fd 9 closed
# so that no server or CMD holds it.
LOCK_FILE=${VM_TEST_LOCK:-/tmp/velmorind-mail-servers.lock}
( umask 000; : >>"$LOCK_FILE" ) 2>/dev/null || true
exec 9<"$LOCK_FILE"
if ! flock -n 9; then
    echo "with-mail-servers: another run of this script is active; waiting up to ${VM_TEST_WAIT:-900} s" >&2
    flock -w "${VM_TEST_WAIT:-900}" 9 || die "gave up waiting for the other run"
fi

# Servers of an earlier run that was killed before its clean-up (SIGKILL, a lost session) still
# hold the ports; with the lock held, no live run owns them, so stop them.
# Every server's pid file, relative to a run's directory.
PID_FILES=(dovecot/run/master.pid dovecot-nomove/run/master.pid postfix/queue/pid/master.pid
           cyrus/debian/run/master.pid cyrus/upstream/run/master.pid)
orphans=()
for rel in "${PID_FILES[@]}"; do
    for f in /tmp/velmorind-mail.*/"$rel"; do
        [ -s "$f" ] && read -r pid < "$f" && [ -n "$pid" ] && alive "$pid" && orphans+=("$pid")
    done
done
if [ ${#orphans[@]} -gt 0 ]; then
    echo "with-mail-servers: stopping servers left by an earlier run that did not clean up (pids ${orphans[*]})" >&2
    mapfile -t orphan_kids < <(children_of "${orphans[@]}")
    stop_pids "${orphans[@]}" "${orphan_kids[@]}"
fi

# Postfix binds with SO_REUSEPORT, so a second server on a busy port would "start" and steal
# half the connections: refuse early instead.
busy=$(busy_ports)
if [ -n "$busy" ]; then
    while IFS=: read -r port what; do
        echo "with-mail-servers: port $port ($what) is already in use; stop whatever listens there (ss -ltnp 'sport = :$port')" >&2
    done <<< "$busy"
    exit 1
fi

T_START=$(now_ms)
D=$(mktemp -d /tmp/velmorind-mail.XXXXXX) || die "mktemp failed"
# Mail processes run as uid $MAIL_UID and postfix; they must reach the sockets and homes below.
chmod 755 "$D"
P="$D/postfix"
mkdir -p "$D/mail" "$D/rawlog" "$D/passwd" "$D/dovecot" "$D/dovecot-nomove" "$P/etc"

# --- Postfix (first: its start takes longest and needs nothing else yet) ---------------------
cat > "$P/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $P/queue
data_directory = $P/data
maillog_file_prefixes = $D
maillog_file = $D/postfix.log
myhostname = mail.$DOMAIN
mydomain = $DOMAIN
myorigin = $DOMAIN
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.1/32
mydestination =
relay_domains =
alias_maps =
alias_database =
local_recipient_maps =
fast_flush_domains =
biff = no
local_transport = error:no local delivery
default_transport = error:this test server only delivers to $DOMAIN and $DOMAIN2
virtual_mailbox_domains = $DOMAIN $DOMAIN2
virtual_mailbox_maps = texthash:$P/etc/vmailbox
virtual_transport = lmtp:unix:$D/dovecot/run/lmtp
smtpd_tls_cert_file = $D/server.crt
smtpd_tls_key_file = $D/server.key
smtpd_tls_security_level = may
smtpd_sasl_type = dovecot
smtpd_sasl_path = $D/dovecot/run/auth-postfix
smtpd_sasl_auth_enable = yes
smtpd_client_restrictions = permit_sasl_authenticated, reject
smtpd_relay_restrictions = permit_sasl_authenticated, reject
# Retry quickly, and give up within a minute instead of days.
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
maximal_queue_lifetime = 60s
bounce_queue_lifetime = 60s
EOF
# 2587 offers AUTH without TLS on purpose: a client that ignores the missing STARTTLS would
# succeed there, so a test can tell.
cat > "$P/etc/master.cf" <<EOF
127.0.0.1:587  inet n - n - - smtpd -o smtpd_tls_security_level=encrypt -o smtpd_tls_auth_only=yes
127.0.0.1:465  inet n - n - - smtpd -o smtpd_tls_wrappermode=yes -o smtpd_tls_security_level=encrypt
127.0.0.1:2587 inet n - n - - smtpd -o smtpd_tls_security_level=none -o smtpd_tls_auth_only=no
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
tlsmgr    unix - - n 1000? 1 tlsmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
smtp      unix - - n - - smtp
showq     unix n - n - - showq
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
lmtp      unix - - n - - lmtp
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
EOF
# Every address of both domains is accepted; Dovecot's LMTP rejects unknown users.
printf '@%s ok\n@%s ok\n' "$DOMAIN" "$DOMAIN2" > "$P/etc/vmailbox"
# The queue layout `postfix check` would create (see /etc/postfix/postfix-files); with it in
# place "quick-start" skips the integrity checks, most of Postfix's start time.
install -d -o postfix -m 700 "$P/data" \
    "$P/queue/"{active,bounce,corrupt,defer,deferred,flush,hold,incoming,private,saved,trace} &&
install -d -o postfix -g postdrop -m 730 "$P/queue/maildrop" &&
install -d -o postfix -g postdrop -m 710 "$P/queue/public" &&
install -d -o root -m 755 "$P/queue/pid" || die "could not create the Postfix queue"
: > "$P/queue/quick-start"
# Postfix re-reads config files changed in the last seconds (which slows its start): backdate.
touch -d "@$(( ${EPOCHREALTIME%[.,]*} - 10 ))" "$P/etc/main.cf" "$P/etc/master.cf" "$P/etc/vmailbox"
started+=("$P/queue/pid/master.pid")
postfix -c "$P/etc" start >"$D/postfix-start.out" 2>&1 9<&- &
postfix_start=$!

# --- Cyrus IMAP: unpacked from Debian's packages (they conflict with dovecot-imapd) ----------
# The .deb files come from apt's cache, else from `apt-get download` (then kept in the cache).
C="$D/cyrus"
unpack_cyrus() {
    local pkg deb
    mkdir -p "$C/root" || return 1
    for pkg in cyrus-common cyrus-imapd; do
        deb=$(ls /var/cache/apt/archives/"${pkg}"_*_amd64.deb 2>/dev/null | tail -n 1)
        if [ -z "$deb" ]; then
            ( cd "$C" && apt-get download -q "$pkg" >/dev/null 2>&1 ) || return 1
            deb=$(ls "$C/${pkg}"_*.deb | tail -n 1)
            cp "$deb" /var/cache/apt/archives/ 2>/dev/null
        fi
        dpkg-deb -x "$deb" "$C/root" || return 1
    done
}
unpack_cyrus >"$D/cyrus-unpack.out" 2>&1 9<&- &
cyrus_unpack=$!

# --- certificates ---------------------------------------------------------------------------
cat > "$D/server.ext" <<EOF
[req]
distinguished_name = dn
[dn]
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:mail.$DOMAIN, DNS:mail.$DOMAIN2, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Velmorind test CA ${D##*/}" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$D/ca.key" -out "$D/ca.crt" 2>"$D/openssl.err" &&
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=mail.$DOMAIN" -CA "$D/ca.crt" -CAkey "$D/ca.key" \
    -config "$D/server.ext" -extensions server \
    -keyout "$D/server.key" -out "$D/server.crt" 2>>"$D/openssl.err" ||
    { cat "$D/openssl.err" >&2; die "could not create the test certificates"; }
chmod 644 "$D/server.key"   # Postfix's smtpd reads it as user postfix; the key is throw-away
cat /etc/ssl/certs/ca-certificates.crt "$D/ca.crt" > "$D/ca-certificates.crt"
{
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    while IFS= read -r line; do
        case " $line " in
            *[[:space:]]localhost[[:space:]]* | *" mail.$DOMAIN "* | *" mail.$DOMAIN2 "* | *" $WRONG_HOST "*) ;;
            *) printf '%s\n' "$line" ;;
        esac
    done < /etc/hosts
    echo "127.0.0.1 mail.$DOMAIN mail.$DOMAIN2 $WRONG_HOST"
} > "$D/hosts"

# --- users (the same files and directories add-user.sh makes) --------------------------------
# One passwd-file per user: Dovecot checks a passwd-file for changes at most once a second, so
# a user appended to a shared file could stay unknown for up to a second; a new file is read
# at its first lookup.
echo "$MAIL_UID" > "$D/mail-uid"
user_dirs=()
for u in "alice@$DOMAIN" "bob@$DOMAIN" "carol@$DOMAIN" "dave@$DOMAIN2"; do
    printf '%s:{PLAIN}%s:%s:%s::%s\n' "$u" "${u%%@*}pw" "$MAIL_UID" "$MAIL_UID" "$D/mail/$u" > "$D/passwd/$u"
    user_dirs+=("$D/mail/$u" "$D/rawlog/$u")
done
install -d -o "$MAIL_UID" -g "$MAIL_UID" "${user_dirs[@]}" || die "could not create the mail homes"

# --- Dovecot --------------------------------------------------------------------------------
# Dovecot 2.3's capability list after login, without MOVE, for the instance on 1993.
NOMOVE_CAPS="IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY"

cat > "$D/dovecot-common.conf" <<EOF
listen = 127.0.0.1
ssl = required
ssl_cert = <$D/server.crt
ssl_key = <$D/server.key
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = $D/passwd/%u
}
userdb {
  driver = passwd-file
  args = $D/passwd/%u
}
mail_location = maildir:~/Maildir
mail_fsync = never
mail_max_userip_connections = 200
# Without this listener auth cannot reach anvil, so a failed login does not delay the next one.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
cat > "$D/dovecot.conf" <<EOF
!include $D/dovecot-common.conf
protocols = imap lmtp
base_dir = $D/dovecot/run
state_dir = $D/dovecot
log_path = $D/dovecot.log
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 993
    ssl = yes
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0600
    user = postfix
  }
}
service auth {
  unix_listener auth-postfix {
    mode = 0600
    user = postfix
  }
}
protocol imap {
  rawlog_dir = $D/rawlog/%u
}
EOF
# Same users and mailboxes, IMAP only, MOVE not advertised (Dovecot still runs it if sent).
cat > "$D/dovecot-nomove.conf" <<EOF
!include $D/dovecot-common.conf
protocols = imap
instance_name = dovecot-nomove
base_dir = $D/dovecot-nomove/run
state_dir = $D/dovecot-nomove
log_path = $D/dovecot-nomove.log
service imap-login {
  # The list below is the one after login; before login keep Dovecot's own.
  executable = imap-login -o imap_capability=
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 1993
    ssl = yes
  }
}
protocol imap {
  imap_capability = $NOMOVE_CAPS
  rawlog_dir = $D/rawlog/%u
}
EOF

# Cyrus refuses to run as root: a passwd file with a "cyrus" user is bound over /etc/passwd in
# the servers' own mount namespace. Two instances: Debian's settings (personal folders under
# "INBOX.", separator ".") and upstream's defaults (no prefix, separator "/"). Any password is
# accepted; mailboxes are created at the first login.
{ cat /etc/passwd; echo "cyrus:x:$CYRUS_UID:8:Cyrus test:$C:/usr/sbin/nologin"; } > "$D/cyrus-passwd"
cyrus_masters=()
for variant in debian:3993:no upstream:4993:yes; do
    IFS=: read -r name port alt <<< "$variant"
    V="$C/$name"
    mkdir -p "$V/config" "$V/part" "$V/proc" "$V/lock" "$V/sieve" "$V/socket" "$V/run"
    cat > "$V/imapd.conf" <<EOF
configdirectory: $V/config
defaultpartition: default
partition-default: $V/part
proc_path: $V/proc
mboxname_lockpath: $V/lock
sievedir: $V/sieve
lmtpsocket: $V/socket/lmtp
idlesocket: $V/socket/idle
notifysocket: $V/socket/notify
altnamespace: $alt
unixhierarchysep: $alt
virtdomains: userid
autocreate_quota: 0
allowplaintext: yes
sasl_pwcheck_method: alwaystrue
tls_server_cert: $D/server.crt
tls_server_key: $D/server.key
syslog_prefix: velmorind-cyrus-$name
hashimapspool: true
EOF
    cat > "$V/cyrus.conf" <<EOF
START {
  recover cmd="$C/root/usr/lib/cyrus/bin/ctl_cyrusdb -C $V/imapd.conf -r"
}
SERVICES {
  imaps cmd="$C/root/usr/lib/cyrus/bin/imapd -s -C $V/imapd.conf" listen="127.0.0.1:$port" prefork=0
}
EVENTS {
}
EOF
    cyrus_masters+=("$V")
done
chown -R "$CYRUS_UID:8" "${cyrus_masters[@]}"

# --- start ----------------------------------------------------------------------------------
T_CONF=$(now_ms)
wait "$cyrus_unpack" ||
    { cat "$D/cyrus-unpack.out" >&2; die "could not unpack Cyrus IMAP (apt-get download cyrus-common cyrus-imapd)"; }
for V in "${cyrus_masters[@]}"; do started+=("$V/run/master.pid"); done
unshare -m --propagation private -- /bin/sh -c '
    C=$1; shift
    mount --bind "$C/../cyrus-passwd" /etc/passwd || exit 1
    for V in "$@"; do
        LD_LIBRARY_PATH="$C/root/usr/lib/x86_64-linux-gnu" "$C/root/usr/sbin/cyrmaster" \
            -C "$V/imapd.conf" -M "$V/cyrus.conf" -p "$V/run/master.pid" -d || exit 1
    done' cyrus "$C" "${cyrus_masters[@]}" 9<&- >"$D/cyrus-start.out" 2>&1 ||
    { cat "$D/cyrus-start.out" >&2; die "Cyrus IMAP did not start"; }
started+=("$D/dovecot/run/master.pid")
dovecot -c "$D/dovecot.conf" 9<&- || die "Dovecot did not start (see $D/dovecot.log)"
started+=("$D/dovecot-nomove/run/master.pid")
dovecot -c "$D/dovecot-nomove.conf" 9<&- || die "the second Dovecot (port 1993) did not start (see $D/dovecot-nomove.log)"
wait "$postfix_start" ||
    { cat "$D/postfix-start.out" >&2; die "Postfix did not start (see $D/postfix.log)"; }
postfix_start=""

for rel in "${PID_FILES[@]}"; do
    wait_pidfile "$D/$rel" || die "no pid file $D/$rel after 5 s"
done > "$D/pids"

for ((i = 0; ; i++)); do
    up=$(busy_ports)
    [ "$up" = "$(printf '%s\n' "${PORTS[@]}")" ] && break
    if [ $i -ge 100 ]; then
        for entry in "${PORTS[@]}"; do
            [[ $'\n'"$up"$'\n' == *$'\n'"$entry"$'\n'* ]] ||
                echo "with-mail-servers: port ${entry%%:*} (${entry#*:}) does not answer after 5 s" >&2
        done
        exit 1
    fi
    sleep 0.05
done
for sock in "$D/dovecot/run/lmtp" "$D/dovecot/run/auth-postfix"; do
    for ((i = 0; i < 100; i++)); do [ -S "$sock" ] && break; sleep 0.05; done
    [ -S "$sock" ] || die "Dovecot socket $sock missing after 5 s"
done
T_READY=$(now_ms)
log "set up in $(( T_CONF - T_START )) ms, servers answering $(( T_READY - T_CONF )) ms later; $D"

# --- run CMD --------------------------------------------------------------------------------
export VM_TEST_DIR="$D"
export VM_TEST_DOMAIN="$DOMAIN" VM_TEST_DOMAIN2="$DOMAIN2" VM_TEST_WRONG_HOST="$WRONG_HOST"
export VM_TEST_CYRUS_PORT=3993 VM_TEST_CYRUS_UPSTREAM_PORT=4993
export VM_TEST_CA_CERT="$D/ca.crt" VM_TEST_SERVER_CERT="$D/server.crt" VM_TEST_SERVER_KEY="$D/server.key"
# CMD runs in the foreground, so an interactive program keeps the terminal and gets Ctrl-C
# itself; the traps above run once it has ended.
unshare -m --propagation private -- /bin/sh -c '
    mount --bind "$VM_TEST_DIR/hosts" /etc/hosts &&
    mount --bind "$VM_TEST_DIR/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt ||
    { echo "with-mail-servers: bind mounts failed" >&2; exit 125; }
    exec "$@"' with-mail-servers "$@" 9<&-
exit $?
