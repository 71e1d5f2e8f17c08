#include "mail/imap_connection.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace velmorind::mail::imap {

namespace {

std::string openssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// The TLS engine runs on memory buffers and this class moves the bytes over the socket itself:
// that way writes use MSG_NOSIGNAL (a closed peer cannot raise SIGPIPE in the process) and the
// socket's time-outs apply to every read and write.
class TlsStream final : public ByteStream {
public:
    TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~TlsStream() override { close(); }

    Outcome<void> handshake() {
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            auto flushed = flush_out();
            if (r == 1) {
                if (!flushed) return flushed;
                return {};
            }
            int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_WANT_READ) {
                if (!flushed) return flushed;
                auto in = fill_in();
                if (!in) return in;
                continue;
            }
            std::string detail = "TLS handshake failed";
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK) {
                detail += ": certificate verify failed (";
                detail += X509_verify_cert_error_string(verify);
                detail += ")";
            } else if (auto e = openssl_errors(); !e.empty()) {
                detail += ": " + e;
            }
            return io_error(detail);
        }
    }

    Outcome<std::size_t> read_some(char* buffer, std::size_t size) override {
        if (!ssl_) return io_error("connection closed");
        int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
        for (;;) {
            ERR_clear_error();
            int r = SSL_read(ssl_, buffer, want);
            if (r > 0) return static_cast<std::size_t>(r);
            int err = SSL_get_error(ssl_, r);
            auto flushed = flush_out();
            if (!flushed) return std::move(flushed).error();
            if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (err == SSL_ERROR_WANT_READ) {
                auto in = fill_in();
                if (!in) {
                    if (peer_closed_) return std::size_t{0};
                    return std::move(in).error();
                }
                continue;
            }
            return io_error("TLS read failed: " + openssl_errors());
        }
    }

    Outcome<void> write_all(std::string_view data) override {
        if (!ssl_) return io_error("connection closed");
        // In pieces, so the encrypted copy never holds more than one piece.
        constexpr std::size_t kPiece = 64u << 10;
        while (!data.empty()) {
            std::size_t n = std::min(data.size(), kPiece);
            ERR_clear_error();
            int r = SSL_write(ssl_, data.data(), static_cast<int>(n));
            if (r <= 0) {
                int err = SSL_get_error(ssl_, r);
                if (err == SSL_ERROR_WANT_READ) {
                    auto flushed = flush_out();
                    if (!flushed) return flushed;
                    auto in = fill_in();
                    if (!in) return in;
                    continue;
                }
                return io_error("TLS write failed: " + openssl_errors());
            }
            data.remove_prefix(static_cast<std::size_t>(r));
            auto flushed = flush_out();
            if (!flushed) return flushed;
        }
        return {};
    }

    void set_timeout(std::chrono::milliseconds limit) override {
        if (limit.count() > 0) deadline_ = std::chrono::steady_clock::now() + limit;
        else deadline_.reset();
    }

    void close() override {
        if (ssl_) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    // Before each socket call under a deadline: the socket may wait only for what is left of
    // it, so a server that trickles bytes cannot stretch the limit. False once it has passed.
    bool arm() {
        if (!deadline_) return true;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    }

    Outcome<void> flush_out() {
        BIO* wbio = SSL_get_wbio(ssl_);
        char buf[16384];
        while (BIO_ctrl_pending(wbio) > 0) {
            int n = BIO_read(wbio, buf, sizeof buf);
            if (n <= 0) break;
            const char* p = buf;
            std::size_t left = static_cast<std::size_t>(n);
            while (left > 0) {
                if (!arm()) return io_error("write timed out");
                ssize_t s = ::send(fd_, p, left, MSG_NOSIGNAL);
                if (s < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return io_error("write timed out");
                    return io_error("write failed: " + errno_text(errno));
                }
                p += s;
                left -= static_cast<std::size_t>(s);
            }
        }
        return {};
    }

    Outcome<void> fill_in() {
        char buf[16384];
        for (;;) {
            if (!arm()) return io_error("read timed out");
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
                return {};
            }
            if (n == 0) {
                peer_closed_ = true;
                return io_error("connection closed by the server");
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return io_error("read timed out");
            return io_error("read failed: " + errno_text(errno));
        }
    }

    int fd_;
    SSL* ssl_;
    bool peer_closed_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

Outcome<int> connect_tcp(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return io_error("failed to resolve '" + host + "': " + gai_strerror(rc));
    std::string last = "no address";
    int fd = -1;
    for (addrinfo* a = list; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno_text(errno);
            continue;
        }
        int r;
        do r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        while (r < 0 && errno == EINTR);
        if (r == 0) break;
        last = errno_text(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) return io_error("failed to connect to " + host + ":" + service + ": " + last);
    return fd;
}

}  // namespace

Outcome<TlsContext> make_tls_context() {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return io_error("cannot create TLS context: " + openssl_errors());
    TlsContext ctx(raw, SSL_CTX_free);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(raw) != 1)
        return io_error("cannot set up TLS context: " + openssl_errors());
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port) {
    auto fd = connect_tcp(host, port);
    if (!fd) return std::move(fd).error();
    ERR_clear_error();
    SSL* ssl = SSL_new(context.get());
    if (!ssl) {
        ::close(fd.value());
        return io_error("cannot create TLS session: " + openssl_errors());
    }
    auto stream = std::make_unique<TlsStream>(fd.value(), ssl);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        return io_error("cannot create TLS buffers");
    }
    SSL_set_bio(ssl, rbio, wbio);
    // SNI and the host-name check use the configured name.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
        return io_error("cannot set TLS server name: " + openssl_errors());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    auto hs = stream->handshake();
    if (!hs) return std::move(hs).error();
    return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace velmorind::mail::imap
