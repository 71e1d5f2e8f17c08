#pragma once
// TCP + TLS connection to the IMAP server, on OpenSSL. Certificate and host-name checks are
// always on; the trust store is the system's (SSL_CERT_FILE / SSL_CERT_DIR are honoured).
#include <chrono>
#include <memory>
#include <string>

#include "mail/imap_protocol.hpp"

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

// Resolves `host`, connects to each address in turn until one accepts, then runs the TLS
// handshake with `host` as the server name (SNI) and the name the certificate must match.
// All of it (name lookup, TCP connect, handshake) ends by `deadline` or fails with an I/O
// error; the stream that is given back has no limit set.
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

}  // namespace velmorind::mail::testing
