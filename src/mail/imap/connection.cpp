#include "mail/imap/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ares.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "mail/debug_text.hpp"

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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<std::int64_t> g_connect_ms{TimeLimits{}.connect.count()};
std::atomic<std::int64_t> g_idle_ms{TimeLimits{}.idle.count()};
std::atomic<std::int64_t> g_logout_ms{TimeLimits{}.logout.count()};

// RFC 8305's recommended Connection Attempt Delay.
constexpr milliseconds kAttemptDelay{250};

// How long one socket call may wait: up to the deadline and at most the idle limit. Zero
// means the deadline has passed; nothing means no limit.
std::optional<std::chrono::microseconds> wait_budget(const std::optional<Clock::time_point>& deadline,
                                                     milliseconds idle) {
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

    void set_deadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
    void set_idle_limit(milliseconds limit) override { idle_ = limit; }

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
        auto budget = wait_budget(deadline_, idle_);
        if (budget && budget->count() <= 0) return false;
        timeval tv{};
        if (budget) {
            tv.tv_sec = static_cast<time_t>(budget->count() / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(budget->count() % 1000000);
        }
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
    bool peer_closed_ = false;
    std::optional<Clock::time_point> deadline_;
    milliseconds idle_{0};
};

// ---- Name lookup ----------------------------------------------------------------------------

std::atomic<bool> g_env_hosts{false};

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct Lookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<Address> addresses;
};

void lookup_done(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* lookup = static_cast<Lookup*>(arg);
    lookup->done = true;
    lookup->status = status;
    if (!result) return;
    for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
        if (!n->ai_addr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
        a.length = n->ai_addrlen;
        lookup->addresses.push_back(a);
    }
    ares_freeaddrinfo(result);
}

using Channel = std::unique_ptr<ares_channeldata, decltype(&ares_destroy)>;

// Waits for the channel's sockets until the lookup is done or the deadline passes. c-ares keeps
// its own retry times; they only shorten a wait.
Outcome<void> drive(ares_channel channel, const Lookup& lookup, Clock::time_point deadline) {
    while (!lookup.done) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return timeout_error("timed out");
        timeval most{static_cast<time_t>(left.count() / 1000000),
                     static_cast<suseconds_t>(left.count() % 1000000)};
        timeval wait{};
        ares_timeout(channel, &most, &wait);
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds.push_back({sockets[i], events, 0});
        }
        const int ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
        const int n = ::poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno != EINTR) return io_error(errno_text(errno));
        if (n <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its time-outs
            continue;
        }
        for (const pollfd& p : fds) {
            if (!p.revents) continue;
            const bool in = p.revents & (POLLIN | POLLERR | POLLHUP);
            ares_process_fd(channel, in ? p.fd : ARES_SOCKET_BAD,
                            (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
        }
    }
    return {};
}

// Both families of `host` (AAAA and A, or the hosts file), through c-ares on this thread: the
// lookup ends by the deadline and leaves nothing running behind it.
Outcome<std::vector<Address>> resolve(const std::string& host, std::uint16_t port,
                                      Clock::time_point deadline) {
    static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
    // The host is outside text: it goes into error texts (and so into logs) quoted.
    const std::string what = "resolving " + debug_quote(host);
    if (initialised != ARES_SUCCESS) return io_error(what + ": " + ares_strerror(initialised));
    Lookup lookup;  // outlives the channel, whose end may still call back
    ares_channel raw = nullptr;
    if (int rc = ares_init(&raw); rc != ARES_SUCCESS)
        return io_error(what + ": " + ares_strerror(rc));
    Channel channel(raw, ares_destroy);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (g_env_hosts) hints.ai_flags |= ARES_AI_ENVHOSTS | ARES_AI_NOSORT;
    ares_getaddrinfo(raw, host.c_str(), std::to_string(port).c_str(), &hints, lookup_done, &lookup);
    if (auto driven = drive(raw, lookup, deadline); !driven) {
        auto e = std::move(driven).error();
        e.detail = what + " " + e.detail;
        return e;
    }
    const std::string failed = "failed to resolve " + debug_quote(host) + ": ";
    if (lookup.status != ARES_SUCCESS) return io_error(failed + ares_strerror(lookup.status));
    if (lookup.addresses.empty()) return io_error(failed + "no address");
    return std::move(lookup.addresses);
}

// ---- Connecting (RFC 8305) -------------------------------------------------------------------

// The lookup's order, with the families taking turns, starting with the first one's.
std::vector<Address> interleaved(const std::vector<Address>& addresses) {
    std::vector<const Address*> first, other;
    for (const Address& a : addresses)
        (a.family() == addresses.front().family() ? first : other).push_back(&a);
    std::vector<Address> out;
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) out.push_back(*first[i]);
        if (i < other.size()) out.push_back(*other[i]);
    }
    return out;
}

// One connection attempt, non-blocking: the socket, or the error of a connect that failed at
// once (a refusal over loopback comes back this way).
Outcome<int> start_attempt(const Address& address) {
    int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return io_error(errno_text(errno));
    if (::connect(fd, address.get(), address.length) == 0 || errno == EINPROGRESS) return fd;
    const int err = errno;
    ::close(fd);
    return io_error(errno_text(err));
}

}  // namespace

Outcome<int> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    auto resolved = resolve(host, port, deadline);
    if (!resolved) return std::move(resolved).error();
    const std::vector<Address> addresses = interleaved(resolved.value());
    const std::string where = debug_quote(host) + ":" + std::to_string(port);
    // Attempts run side by side: the next starts when the last has not connected within the
    // attempt delay, or at once when one fails. The first to connect wins; the rest are closed.
    std::vector<int> pending;
    const auto close_pending = [&] {
        for (int fd : pending) ::close(fd);
        pending.clear();
    };
    std::string last = "no address";
    std::size_t next = 0;
    Clock::time_point next_start = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            close_pending();
            return timeout_error("connect to " + where + " timed out");
        }
        if (next < addresses.size() && (pending.empty() || now >= next_start)) {
            auto started = start_attempt(addresses[next++]);
            if (!started) {
                last = started.error().detail;
                continue;  // the next address at once
            }
            pending.push_back(started.value());
            next_start = now + kAttemptDelay;
        }
        if (pending.empty()) return io_error("failed to connect to " + where + ": " + last);
        auto until = deadline;
        if (next < addresses.size()) until = std::min(until, next_start);
        std::vector<pollfd> fds;
        for (int fd : pending) fds.push_back({fd, POLLOUT, 0});
        const auto wait = std::chrono::ceil<milliseconds>(until - Clock::now());
        const int n = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (n < 0 && errno != EINTR) {
            close_pending();
            return io_error(errno_text(errno));
        }
        if (n <= 0) continue;
        std::vector<int> still;
        int winner = -1;
        for (const pollfd& p : fds) {
            if (!p.revents || winner >= 0) {
                still.push_back(p.fd);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err == 0) {
                winner = p.fd;
                continue;
            }
            last = errno_text(err);
            ::close(p.fd);
            next_start = Clock::now();  // a failed attempt starts the next one at once
        }
        pending = std::move(still);
        if (winner < 0) continue;
        close_pending();
        // Blocking again: from here on SO_RCVTIMEO / SO_SNDTIMEO bound every wait.
        const int flags = ::fcntl(winner, F_GETFL);
        if (flags < 0 || ::fcntl(winner, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            const int err = errno;
            ::close(winner);
            return io_error(errno_text(err));
        }
        return winner;
    }
}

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

TimeLimits time_limits() {
    return TimeLimits{milliseconds(g_connect_ms.load()), milliseconds(g_idle_ms.load()),
                      milliseconds(g_logout_ms.load())};
}

Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port, Clock::time_point deadline) {
    auto fd = connect_tcp(host, port, deadline);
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
    stream->set_deadline(deadline);
    auto hs = stream->handshake();
    if (!hs) return std::move(hs).error();
    stream->set_deadline(std::nullopt);
    return std::unique_ptr<ByteStream>(std::move(stream));
}

Outcome<std::unique_ptr<ByteStream>> open_tls(const TlsContext& context, const std::string& host,
                                              std::uint16_t port) {
    return open_tls(context, host, port, Clock::now() + time_limits().connect);
}

}  // namespace velmorind::mail::imap

namespace velmorind::mail::testing {

void set_imap_time_limits(const imap::TimeLimits& limits) {
    imap::g_connect_ms = limits.connect.count();
    imap::g_idle_ms = limits.idle.count();
    imap::g_logout_ms = limits.logout.count();
}

void reset_imap_time_limits() { set_imap_time_limits(imap::TimeLimits{}); }

void use_hosts_file_from_environment(bool on) { imap::g_env_hosts = on; }

}  // namespace velmorind::mail::testing
