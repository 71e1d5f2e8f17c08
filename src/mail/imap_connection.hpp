#pragma once
// TCP + TLS connection to the IMAP server, on OpenSSL. Certificate and host-name checks are
// always on; the trust store is the system's (SSL_CERT_FILE / SSL_CERT_DIR are honoured).
#include <memory>
#include <string>

#include "mail/imap_protocol.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmorind::mail::imap {

using TlsContext = std::shared_ptr<SSL_CTX>;

// TLS 1.2 or newer, peer verification against the system store. Fails only when OpenSSL cannot
// build the settings.
Outcome<TlsContext> make_tls_context();

// Resolves `host`, connects to each address in turn until one accepts, then runs the TLS
// handshake with `host` as the server name (SNI) and the name the certificate must match.
Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port);

}  // namespace velmorind::mail::imap
