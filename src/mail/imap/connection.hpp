#pragma once
// TCP + TLS connection to the IMAP server, on OpenSSL. Certificate and host-name checks are
// always on; the trust store is the system's (SSL_CERT_FILE / SSL_CERT_DIR are honoured).
#include <chrono>
#include <memory>
#include <string>

#include "mail/imap/protocol.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmorind::mail::imap {

using TlsContext = std::shared_ptr<SSL_CTX>;

// TLS 1.2 or newer, peer verification against the system store. Fails only when OpenSSL cannot
// build the settings.
Outcome<TlsContext> make_tls_context();

// How long the client waits for the server.
struct TimeLimits {
    // TCP connect, TLS handshake, greeting and LOGIN together.
    std::chrono::milliseconds connect{30000};
    // Silence within any later command: an answer that keeps flowing is never cut.
    std::chrono::milliseconds idle{30000};
    // The whole LOGOUT exchange: a session that is going away is not waited for long.
    std::chrono::milliseconds logout{10000};
};
TimeLimits time_limits();

// The TCP part of open_tls: a connected, blocking socket (the caller closes it).
Outcome<int> connect_tcp(const std::string& host, std::uint16_t port,
                         std::chrono::steady_clock::time_point deadline);

// Resolves `host` to both address families (c-ares, driven on the calling thread; AAAA and A
// asked apart, connecting as soon as one answers, after A waiting up to 50 ms for AAAA) and
// connects as RFC 8305 does: the families take turns, a further attempt starts every 250 ms
// while none has connected (at once when one fails), the first connection wins and the others
// are closed. Then the TLS handshake with `host` as the server name (SNI) and the name the
// certificate must match. All of it (name lookup, TCP connect, handshake) ends by `deadline` or
// fails with an I/O error; the stream that is given back has no limit set.
Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline);
// The same within the connect limit from now.
Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port);

}  // namespace velmorind::mail::imap

namespace velmorind::mail::testing {

// Test seam: lowers the limits for the whole process so that tests of a silent server stay
// quick. Not reachable from the page or the command line.
void set_imap_time_limits(const imap::TimeLimits& limits);
void reset_imap_time_limits();
// Test seam: name lookups read the hosts file named by CARES_HOSTS (when set) instead of
// /etc/hosts and keep its order, so a test can give one name the addresses it needs.
void use_hosts_file_from_environment(bool on);
// Test seam: names not in the hosts file are asked of these name servers ("127.0.0.1:5353",
// comma-separated; empty: the system's), so a test can script a resolver.
void use_dns_servers(const std::string& servers);

}  // namespace velmorind::mail::testing
