/*
 * Opens the TLS connection to the IMAP server in three steps. First a name lookup runs on a
 * detached thread, bounded by a deadline. Then a non-blocking TCP connect is tried on each
 * resolved address in turn, and finally OpenSSL runs the handshake. TlsStream drives OpenSSL over
 * two memory BIOs and moves the encrypted bytes itself with send and recv, setting the socket's
 * receive and send time-outs before every call from its deadline and idle limit. open_tls sets a
 * deadline for the handshake and clears it on the stream it returns, and the process-wide limits
 * sit in atomics that time_limits reads and the testing functions overwrite.
 */
#include "mail/imap_connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "mail/debug_text.hpp"

namespace velmorind::mail::imap {

namespace {

// Drains OpenSSL's thread error queue into one text, with entries joined by "; ". It is empty when
// the queue was empty. Each ERR_get_error removes the entry it returns, so a second call right
// after finds nothing.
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

// Callers pass errno straight after the failing call, before anything else can overwrite it.
std::string errno_text(int err) { return std::strerror(err); }

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Held as millisecond counts in atomics so the testing functions can change them while other
// threads call time_limits. They start at TimeLimits' defaults of 30000, 30000 and 10000 ms.
std::atomic<std::int64_t> g_connect_ms{TimeLimits{}.connect.count()};
std::atomic<std::int64_t> g_idle_ms{TimeLimits{}.idle.count()};
std::atomic<std::int64_t> g_logout_ms{TimeLimits{}.logout.count()};

// How long one socket call may wait: up to the deadline and at most the idle limit. Zero
// means the deadline has passed; nothing means no limit.
std::optional<std::chrono::microseconds> wait_budget(const std::optional<Clock::time_point>& deadline,
                                                     milliseconds idle) {
    // Examples: with an idle limit of 30000 ms and a deadline 5 s away the budget is 5000000 µs.
    // With the deadline passed it is 0. With an idle limit of 0 and no deadline it is nothing. A
    // zero or negative idle limit adds no bound of its own.
    std::optional<std::chrono::microseconds> budget;
    if (idle.count() > 0) budget = std::chrono::duration_cast<std::chrono::microseconds>(idle);
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return std::chrono::microseconds{0};
        if (!budget || left < *budget) budget = left;
    }
    return budget;
}

// The TLS engine runs on memory buffers and this class moves the bytes over the socket itself:
// that way writes use MSG_NOSIGNAL (a closed peer cannot raise SIGPIPE in the process) and the
// socket's time-outs apply to every read and write.
class TlsStream final : public ByteStream {
public:
    TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~TlsStream() override { close(); }

    // SSL_connect writes handshake records into the write BIO, which flush_out sends. When OpenSSL
    // wants input, fill_in reads one chunk into the read BIO and the loop tries again. The flush
    // runs before the result is checked, so the client's last flight reaches the server even on
    // success.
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
            // Any other error ends the handshake: a failed certificate check is named by its
            // verify result, otherwise the queued OpenSSL errors are appended.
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
        // SSL_read takes an int length, so a request is capped at 2^30 bytes. A larger buffer
        // simply gets a partial read, which read_some allows.
        int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
        for (;;) {
            ERR_clear_error();
            int r = SSL_read(ssl_, buffer, want);
            if (r > 0) return static_cast<std::size_t>(r);
            int err = SSL_get_error(ssl_, r);
            // Reading can leave records for the server in the write BIO. They are sent before
            // waiting for input so neither side waits on the other.
            auto flushed = flush_out();
            if (!flushed) return std::move(flushed).error();
            // A TLS close_notify from the server reads as end of stream, not as an error.
            if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (err == SSL_ERROR_WANT_READ) {
                auto in = fill_in();
                if (!in) {
                    // A TCP close without close_notify also reads as end of stream; fill_in set
                    // peer_closed_ when recv returned 0.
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
                // The write BIO is a growing memory buffer, so output never makes SSL_write wait.
                // Only WANT_READ is handled: pending output is sent, one chunk is read, and the
                // same piece is tried again.
                if (err == SSL_ERROR_WANT_READ) {
                    auto flushed = flush_out();
                    if (!flushed) return flushed;
                    auto in = fill_in();
                    if (!in) return in;
                    continue;
                }
                return io_error("TLS write failed: " + openssl_errors());
            }
            // Drops what OpenSSL accepted and sends its encrypted form at once, which keeps the
            // write BIO to one piece.
            data.remove_prefix(static_cast<std::size_t>(r));
            auto flushed = flush_out();
            if (!flushed) return flushed;
        }
        return {};
    }

    void set_deadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
    void set_idle_limit(milliseconds limit) override { idle_ = limit; }

    // SSL_free also frees both BIOs handed over by SSL_set_bio. Both handles are reset, so a
    // second call does nothing, and later reads and writes report "connection closed".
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
    // Before each socket call: the socket may wait only for what is left of the deadline (so a
    // server that trickles bytes cannot stretch it) and at most the idle limit (which starts
    // afresh with every call, so it only ends silence). False once the deadline has passed.
    bool arm() {
        // Example: a deadline 2.5 s away with an idle limit of 30 s gives tv 2 s and 500000 µs.
        // With no budget tv stays zero, which lets the socket wait without limit.
        auto budget = wait_budget(deadline_, idle_);
        if (budget && budget->count() <= 0) return false;
        timeval tv{};
        if (budget) {
            tv.tv_sec = static_cast<time_t>(budget->count() / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(budget->count() % 1000000);
        }
        // Both time-outs are set again each time because the budget shrinks as the deadline nears.
        // A send or recv that runs out fails with EAGAIN or EWOULDBLOCK, which the callers report
        // as a time-out.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    }

    // Moves everything OpenSSL has encrypted from the write BIO to the socket, 16 KiB at a time.
    // Short sends are looped over, and EINTR retries after re-arming the time-outs.
    Outcome<void> flush_out() {
        BIO* wbio = SSL_get_wbio(ssl_);
        char buf[16384];
        while (BIO_ctrl_pending(wbio) > 0) {
            int n = BIO_read(wbio, buf, sizeof buf);
            if (n <= 0) break;
            const char* p = buf;
            std::size_t left = static_cast<std::size_t>(n);
            while (left > 0) {
                if (!arm()) return timeout_error("write timed out");
                ssize_t s = ::send(fd_, p, left, MSG_NOSIGNAL);
                if (s < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return timeout_error("write timed out");
                    return io_error("write failed: " + errno_text(errno));
                }
                p += s;
                left -= static_cast<std::size_t>(s);
            }
        }
        return {};
    }

    // One recv per call, of at most 16 KiB, fed into the read BIO. The caller then retries OpenSSL
    // to see whether a whole record has arrived. Zero bytes means the server closed TCP.
    Outcome<void> fill_in() {
        char buf[16384];
        for (;;) {
            if (!arm()) return timeout_error("read timed out");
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
            if (errno == EAGAIN || errno == EWOULDBLOCK) return timeout_error("read timed out");
            return io_error("read failed: " + errno_text(errno));
        }
    }

    int fd_;
    SSL* ssl_;
    // Once set, read_some turns a failed fill_in into end of stream.
    bool peer_closed_ = false;
    // With no deadline and an idle limit of 0, socket calls wait without limit.
    std::optional<Clock::time_point> deadline_;
    milliseconds idle_{0};
};

// A non-blocking connect, waited for with poll until the deadline; the socket is blocking
// again afterwards (its waits are bounded by SO_RCVTIMEO / SO_SNDTIMEO from then on).
Outcome<void> connect_by(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    // The original flags are kept so blocking mode can be restored once connected.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return io_error(errno_text(errno));
    int r = ::connect(fd, address, length);
    // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the connect
    // carries on in the background. Both cases go on to poll for writability.
    if (r < 0 && errno != EINPROGRESS && errno != EINTR) return io_error(errno_text(errno));
    if (r < 0) {
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return timeout_error("connect timed out");
            pollfd p{fd, POLLOUT, 0};
            // The remaining time was truncated to whole milliseconds, so one is added to cover the
            // dropped fraction. The wait is capped at 2^30 ms so it fits poll's int.
            int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io_error(errno_text(errno));
            if (n == 0) continue;  // the loop head decides whether time is up
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded. If
        // getsockopt itself fails, its own errno is reported.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err != 0) return io_error(errno_text(err));
    }
    // Blocking mode is restored; from here on every wait is bounded by arm's socket time-outs.
    if (::fcntl(fd, F_SETFL, flags) < 0) return io_error(errno_text(errno));
    return {};
}

// A name lookup that the caller waits for only until the deadline. getaddrinfo cannot be
// interrupted, so it runs on a thread of its own that owns its result; a lookup given up on
// finishes there and frees what it found.
struct Lookup {
    // Shared through a shared_ptr by the caller and the lookup thread. done, rc and list are
    // written once, under the mutex. The destructor frees the list on whichever side lets go last.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    addrinfo* list = nullptr;
    ~Lookup() {
        if (list) ::freeaddrinfo(list);
    }
};

Outcome<std::shared_ptr<Lookup>> resolve(const std::string& host, const std::string& service,
                                         Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    try {
        // The lambda captures host and service by value, so the thread never touches the caller's
        // strings after a time-out.
        std::thread([lookup, host, service] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            std::lock_guard lock(lookup->mutex);
            lookup->rc = rc;
            lookup->list = list;
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws system_error when no thread can be started.
        return io_error(std::string("cannot start the name lookup: ") + e.what());
    }
    std::unique_lock lock(lookup->mutex);
    // The host is outside text: it goes into error texts (and so into logs) quoted.
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; }))
        return timeout_error("resolving " + debug_quote(host) + " timed out");
    // A nonzero rc is a getaddrinfo error code, which gai_strerror turns into text.
    if (lookup->rc != 0)
        return io_error("failed to resolve " + debug_quote(host) + ": " + gai_strerror(lookup->rc));
    // The whole Lookup is returned, so the address list lives as long as the caller holds it.
    return lookup;
}

Outcome<int> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    std::string service = std::to_string(port);
    auto resolved = resolve(host, service, deadline);
    if (!resolved) return std::move(resolved).error();
    // The list stays valid while `resolved` lives, which is the whole of this function; the fd
    // returned does not depend on it.
    addrinfo* list = resolved.value()->list;
    std::string last = "no address";
    int fd = -1;
    // Addresses are tried in getaddrinfo's order, each against the same overall deadline rather
    // than a share of it. The first that connects wins, and the text of the last failure goes into
    // the error.
    for (addrinfo* a = list; a; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the socket out of programs started with exec.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno_text(errno);
            continue;
        }
        auto connected = connect_by(fd, a->ai_addr, a->ai_addrlen, deadline);
        if (connected) break;
        last = connected.error().detail;
        ::close(fd);
        fd = -1;
        // Once the deadline has passed, no further address is tried.
        if (Clock::now() >= deadline) break;
    }
    if (fd < 0)
        return io_error("failed to connect to " + debug_quote(host) + ":" + service + ": " + last);
    return fd;
}

}  // namespace

// TLS_client_method negotiates the highest version both sides support, with the floor set at TLS
// 1.2. SSL_VERIFY_PEER with no callback makes the handshake fail when the chain does not verify
// against the default paths. TlsContext frees the context with SSL_CTX_free when its last copy
// goes.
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

// A snapshot of the current limits, rebuilt from the atomics on every call.
TimeLimits time_limits() {
    return TimeLimits{milliseconds(g_connect_ms.load()), milliseconds(g_idle_ms.load()),
                      milliseconds(g_logout_ms.load())};
}

Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port, Clock::time_point deadline) {
    auto fd = connect_tcp(host, port, deadline);
    if (!fd) return std::move(fd).error();
    ERR_clear_error();
    // The SSL takes its minimum version, verify mode and trust store from the context.
    SSL* ssl = SSL_new(context.get());
    if (!ssl) {
        ::close(fd.value());
        // No stream owns the socket yet, so it was closed by hand.
        return io_error("cannot create TLS session: " + openssl_errors());
    }
    // From here the stream owns both the fd and the SSL, so every early return below closes the
    // socket and frees the SSL through the destructor.
    auto stream = std::make_unique<TlsStream>(fd.value(), ssl);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // BIO_free accepts null, so both can be freed whichever allocation failed.
    if (!rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        return io_error("cannot create TLS buffers");
    }
    // The SSL takes ownership of both BIOs, and they are freed with it.
    SSL_set_bio(ssl, rbio, wbio);
    // SNI and the host-name check use the configured name.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
        return io_error("cannot set TLS server name: " + openssl_errors());
    // A wildcard then counts only as a whole left-most label: "*.host.tld" can match,
    // "w*.host.tld" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    stream->set_deadline(deadline);
    auto hs = stream->handshake();
    if (!hs) return std::move(hs).error();
    // Cleared so the returned stream has no limit until its owner sets one.
    stream->set_deadline(std::nullopt);
    return std::unique_ptr<ByteStream>(std::move(stream));
}

Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port) {
    // Example: with the default connect limit of 30000 ms, the lookup, TCP connect and handshake
    // together must end within 30 s of now.
    return open_tls(context, host, port, Clock::now() + time_limits().connect);
}

}  // namespace velmorind::mail::imap

namespace velmorind::mail::testing {

// Takes effect for every later call to time_limits. Streams that already have a limit keep it.
void set_imap_time_limits(const imap::TimeLimits& limits) {
    imap::g_connect_ms = limits.connect.count();
    imap::g_idle_ms = limits.idle.count();
    imap::g_logout_ms = limits.logout.count();
}

// Restores TimeLimits' default values.
void reset_imap_time_limits() { set_imap_time_limits(imap::TimeLimits{}); }

}  // namespace velmorind::mail::testing
