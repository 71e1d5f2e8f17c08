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
#include <deque>
#include <mutex>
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
std::mutex g_dns_servers_lock;
std::string g_dns_servers;  // test seam: "host:port,..." instead of resolv.conf's servers

// RFC 8305's Resolution Delay: after A, how long AAAA is waited for before connecting.
constexpr milliseconds kResolutionDelay{50};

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
    Clock::time_point at;  // when it ended
};

void lookup_done(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* lookup = static_cast<Lookup*>(arg);
    lookup->done = true;
    lookup->status = status;
    lookup->at = Clock::now();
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

// The addresses of a name as they become known, through c-ares on the calling thread (its
// sockets are polled by the connect loop, so the lookup ends with the connect's deadline and
// leaves nothing running). A literal address or a hosts-file entry is known at once. Otherwise
// AAAA and A are asked apart (RFC 8305): a resolver that never answers one of them must not
// hold up the other.
class Resolution {
public:
    explicit Resolution(std::string host) : host_(std::move(host)) {}

    // Nothing when the name is being looked up or already known.
    std::optional<ImapError> start(std::uint16_t port) {
        static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
        if (initialised != ARES_SUCCESS) return io_error(what() + ": " + ares_strerror(initialised));
        const std::string service = std::to_string(port);
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (g_env_hosts) hints.ai_flags |= ARES_AI_ENVHOSTS | ARES_AI_NOSORT;
        // The hosts file (and literal addresses) first, both families in one go: it answers
        // on the spot, in the order it lists them.
        {
            auto channel = open_channel("f", false);
            if (!channel) return std::move(channel).error();
            ares_getaddrinfo(channel.value().get(), host_.c_str(), service.c_str(), &hints,
                             lookup_done, &local_);
        }
        if (local_.done && local_.status == ARES_SUCCESS && !local_.addresses.empty()) {
            fresh_ = std::move(local_.addresses);
            return std::nullopt;
        }
        auto channel = open_channel("b", true);
        if (!channel) return std::move(channel).error();
        channel_ = std::move(channel).value();
        hints.ai_family = AF_INET6;
        ares_getaddrinfo(channel_.get(), host_.c_str(), service.c_str(), &hints, lookup_done, &v6_);
        hints.ai_family = AF_INET;
        ares_getaddrinfo(channel_.get(), host_.c_str(), service.c_str(), &hints, lookup_done, &v4_);
        return std::nullopt;
    }

    // Addresses that became usable since the last call: AAAA's as soon as they come, A's once
    // AAAA has ended too or the resolution delay has passed.
    std::vector<Address> take(Clock::time_point now) {
        std::vector<Address> out = std::move(fresh_);
        fresh_.clear();
        if (v6_.done && !taken_v6_) {
            taken_v6_ = true;
            out.insert(out.end(), v6_.addresses.begin(), v6_.addresses.end());
        }
        if (v4_.done && !taken_v4_ && (v6_.done || now >= v4_.at + kResolutionDelay)) {
            taken_v4_ = true;
            out.insert(out.end(), v4_.addresses.begin(), v4_.addresses.end());
        }
        if (!out.empty()) found_ = true;
        return out;
    }

    // Whether more addresses may still come.
    bool pending() const { return channel_ && !(taken_v6_ && taken_v4_); }
    bool found() const { return found_; }

    // When to look again at the latest: c-ares' own next time-out, or the end of the
    // resolution delay.
    Clock::time_point wake_at(Clock::time_point now, Clock::time_point limit) const {
        if (!pending()) return limit;
        if (v4_.done && !taken_v4_) limit = std::min(limit, v4_.at + kResolutionDelay);
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(limit - now);
        if (left.count() <= 0) return limit;
        timeval most{static_cast<time_t>(left.count() / 1000000),
                     static_cast<suseconds_t>(left.count() % 1000000)};
        timeval wait{};
        ares_timeout(channel_.get(), &most, &wait);
        return std::min(limit, now + std::chrono::seconds(wait.tv_sec) +
                                   std::chrono::microseconds(wait.tv_usec));
    }

    // The channel's sockets, appended to a poll set.
    void watch(std::vector<pollfd>& fds) const {
        if (!pending()) return;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel_.get(), sockets, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds.push_back({sockets[i], events, 0});
        }
    }

    // After a poll: what arrived on the channel's sockets (`fds`, from watch), and its
    // time-outs.
    void process(const pollfd* fds, std::size_t count) {
        if (!pending()) return;
        for (std::size_t i = 0; i < count; ++i) {
            const pollfd& p = fds[i];
            if (!p.revents) continue;
            const bool in = p.revents & (POLLIN | POLLERR | POLLHUP);
            ares_process_fd(channel_.get(), in ? p.fd : ARES_SOCKET_BAD,
                            (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
        }
        ares_process_fd(channel_.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }

    // Why the name gave no address, once nothing more can come.
    ImapError failure() const {
        int status = local_.status;
        if (channel_) status = v4_.status != ARES_SUCCESS ? v4_.status : v6_.status;
        const std::string failed = "failed to resolve " + debug_quote(host_) + ": ";
        if (status != ARES_SUCCESS) return io_error(failed + ares_strerror(status));
        return io_error(failed + "no address");
    }
    ImapError timed_out() const { return timeout_error(what() + " timed out"); }

private:
    // The host is outside text: it goes into error texts (and so into logs) quoted.
    std::string what() const { return "resolving " + debug_quote(host_); }

    Outcome<Channel> open_channel(const char* lookups, bool servers) const {
        ares_options options{};
        options.lookups = const_cast<char*>(lookups);
        ares_channel raw = nullptr;
        if (int rc = ares_init_options(&raw, &options, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS)
            return io_error(what() + ": " + ares_strerror(rc));
        Channel channel(raw, ares_destroy);
        std::lock_guard lock(g_dns_servers_lock);
        if (servers && !g_dns_servers.empty()) {
            if (int rc = ares_set_servers_ports_csv(raw, g_dns_servers.c_str()); rc != ARES_SUCCESS)
                return io_error(what() + ": " + ares_strerror(rc));
        }
        return channel;
    }

    std::string host_;
    // The lookups outlive the channel, whose end still calls them back.
    Lookup local_, v6_, v4_;
    Channel channel_{nullptr, ares_destroy};
    std::vector<Address> fresh_;
    bool taken_v6_ = false, taken_v4_ = false, found_ = false;
};

// ---- Connecting (RFC 8305) -------------------------------------------------------------------

// The addresses not tried yet, the families taking turns, starting with the family of the first
// address that came (a hosts file's first line; IPv6 when a name server answers both at once).
class Candidates {
public:
    void add(const std::vector<Address>& addresses) {
        if (addresses.empty()) return;
        if (!started_) next_ = addresses.front().family() == AF_INET6 ? 1 : 0;
        started_ = true;
        for (const Address& a : addresses) queue_[a.family() == AF_INET6 ? 1 : 0].push_back(a);
    }
    bool empty() const { return queue_[0].empty() && queue_[1].empty(); }
    Address take() {
        if (queue_[next_].empty()) next_ = 1 - next_;
        Address a = queue_[next_].front();
        queue_[next_].pop_front();
        next_ = 1 - next_;
        return a;
    }

private:
    std::deque<Address> queue_[2];  // IPv4, IPv6
    int next_ = 1;
    bool started_ = false;
};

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
    Resolution names(host);
    if (auto failed = names.start(port)) return *failed;
    Candidates candidates;
    const std::string where = debug_quote(host) + ":" + std::to_string(port);
    // Attempts run side by side: the next starts when the last has not connected within the
    // attempt delay, or at once when one fails. The first to connect wins; the rest are closed.
    // Addresses join as the lookups answer.
    std::vector<int> pending;
    const auto close_pending = [&] {
        for (int fd : pending) ::close(fd);
        pending.clear();
    };
    std::string last = "no address";
    Clock::time_point next_start = Clock::now();
    for (;;) {
        auto now = Clock::now();
        candidates.add(names.take(now));
        if (now >= deadline) {
            close_pending();
            if (!names.found()) return names.timed_out();
            return timeout_error("connect to " + where + " timed out");
        }
        if (!candidates.empty() && (pending.empty() || now >= next_start)) {
            auto started = start_attempt(candidates.take());
            if (!started) {
                last = started.error().detail;
                continue;  // the next address at once
            }
            pending.push_back(started.value());
            next_start = now + kAttemptDelay;
        }
        if (pending.empty() && candidates.empty() && !names.pending()) {
            if (!names.found()) return names.failure();
            return io_error("failed to connect to " + where + ": " + last);
        }
        auto until = deadline;
        if (!candidates.empty()) until = std::min(until, next_start);
        until = names.wake_at(now, until);
        std::vector<pollfd> fds;
        for (int fd : pending) fds.push_back({fd, POLLOUT, 0});
        const std::size_t lookups = fds.size();
        names.watch(fds);
        const auto wait = std::chrono::ceil<milliseconds>(until - Clock::now());
        const int n = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (n < 0 && errno != EINTR) {
            close_pending();
            return io_error(errno_text(errno));
        }
        names.process(fds.data() + lookups, fds.size() - lookups);
        if (n <= 0) continue;
        std::vector<int> still;
        int winner = -1;
        for (std::size_t i = 0; i < lookups; ++i) {
            const pollfd& p = fds[i];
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

void use_dns_servers(const std::string& servers) {
    std::lock_guard lock(imap::g_dns_servers_lock);
    imap::g_dns_servers = servers;
}

}  // namespace velmorind::mail::testing
