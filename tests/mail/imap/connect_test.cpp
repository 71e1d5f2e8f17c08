// Connecting to a name with addresses of both families, on loopback, as any user: an address
// that drops SYNs (a listener with backlog 0 whose queue is full) or refuses must not keep the
// client from the address that serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mail/imap/connection.hpp"

using namespace velmorind::mail;
using Clock = std::chrono::steady_clock;

namespace {

// Family picks the IPv6 or IPv4 loopback; Fault picks whether the bad address refuses or drops
// SYNs.
enum class Family { V6, V4 };
enum class Fault { Refuses, DropsSyns };

const char* loopback(Family f) { return f == Family::V6 ? "::1" : "127.0.0.1"; }

// A socket bound to the loopback address of a family on `port` (0: any), or -1.
int bound(Family f, std::uint16_t port) {
    // The socket is closed and -1 returned when bind fails, as when the port is already taken in
    // that family.
    const int fd = ::socket(f == Family::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    socklen_t len;
    if (f == Family::V6) {
        // IPV6_V6ONLY keeps the IPv6 socket off IPv4, so one port number can be bound separately
        // in each family.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// After binding to port 0, getsockname gives back the port the kernel picked.
std::uint16_t port_of(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// The name both.test with the bad address first, then the good one; the good family listens,
// the bad one refuses (nothing bound) or drops SYNs (backlog 0, its queue filled by one
// connection that is never accepted). Everything is closed at the end.
class TwoAddresses {
public:
    TwoAddresses(Family bad, Family good, Fault fault) {
        hosts_ = std::filesystem::temp_directory_path() /
                 ("velmorind-hosts-" + std::to_string(::getpid()));
        // The bad address is listed first, so a lookup of both.test offers it before the good one.
        std::ofstream(hosts_) << loopback(bad) << " both.test\n" << loopback(good) << " both.test\n";
        ::setenv("CARES_HOSTS", hosts_.c_str(), 1);
        velmorind::mail::testing::use_hosts_file_from_environment(true);
        // A port free in both families.
        for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
            // The good family gets a kernel-picked port, and the bad family tries the same number.
            // If that is taken, the pair is dropped and another port is tried, up to 20 times;
            // port_ stays 0 if none fits.
            const int listener = bound(good, 0);
            const int other = bound(bad, port_of(listener));
            if (other < 0) {
                ::close(listener);
                continue;
            }
            listener_ = listener;
            port_ = port_of(listener);
            // With backlog 0 and one connection from filler_ that is never accepted, later SYNs to
            // this address go unanswered, so connecting there hangs instead of failing.
            if (fault == Fault::DropsSyns) {
                blackhole_ = other;
                ::listen(blackhole_, 0);
                filler_ = ::socket(bad == Family::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_storage s{};
                socklen_t len = sizeof s;
                ::getsockname(blackhole_, reinterpret_cast<sockaddr*>(&s), &len);
                ::connect(filler_, reinterpret_cast<sockaddr*>(&s), len);
            } else {
                ::close(other);
            }
        }
        ::listen(listener_, 8);
    }
    // Only descriptors that were opened (not -1) are closed. The hosts-file switch and CARES_HOSTS
    // are reset and the temporary file is removed.
    ~TwoAddresses() {
        for (int fd : {listener_, blackhole_, filler_})
            if (fd >= 0) ::close(fd);
        velmorind::mail::testing::use_hosts_file_from_environment(false);
        ::unsetenv("CARES_HOSTS");
        std::filesystem::remove(hosts_);
    }
    std::uint16_t port() const { return port_; }
    // Whether the good listener has a connection waiting.
    bool served() const {
        // A zero timeout makes poll answer at once; POLLIN on a listening socket means a
        // connection waits to be accepted.
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    std::filesystem::path hosts_;
    int listener_ = -1, blackhole_ = -1, filler_ = -1;
    std::uint16_t port_ = 0;
};

// A name server on loopback (UDP) that answers the record types it is given for every name
// with the loopback address of that family, and never answers the others (RFC 4074's
// resolvers that drop AAAA queries, and the mirror case).
class ScriptedResolver {
public:
    // A UDP socket is bound to a kernel-picked loopback port and the client's DNS servers are
    // pointed at it. The destructor stops and joins the thread before closing the socket and
    // clearing the servers.
    explicit ScriptedResolver(std::vector<Family> answered) : answered_(std::move(answered)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        velmorind::mail::testing::use_dns_servers("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedResolver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        velmorind::mail::testing::use_dns_servers("");
    }
    int silent_queries() const { return silent_; }

private:
    void serve() {
        // A 20 ms poll timeout makes the loop recheck stop_, so the destructor's join returns soon
        // after stop_ is set.
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            unsigned char q[512];
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // 17 bytes is the 12-byte header plus the shortest question: one zero byte for the
            // name and four bytes of type and class.
            if (n < 17) continue;
            // The question: the name's labels, then its type and class.
            std::size_t end = 12;
            while (end < static_cast<std::size_t>(n) && q[end] != 0) end += q[end] + 1;
            // The walk stops on the name's terminating zero, and 5 steps past it and past type and
            // class. For the name "a", bytes 1,'a',0 at 12–14 stop the walk at 14, so end is 19
            // and the type sits at 15–16.
            end += 5;
            if (end > static_cast<std::size_t>(n)) continue;
            const int type = q[end - 4] << 8 | q[end - 3];
            // Type 28 is AAAA and type 1 is A. Other types, and families missing from answered_,
            // get no reply and are counted in silent_.
            const Family family = type == 28 ? Family::V6 : Family::V4;
            if ((type != 1 && type != 28) ||
                std::find(answered_.begin(), answered_.end(), family) == answered_.end()) {
                ++silent_;
                continue;
            }
            // The reply starts as a copy of the header and question; then the flag and count bytes
            // are rewritten.
            std::vector<unsigned char> r(q, q + end);
            r[2] = 0x81;  // a response, recursion desired and available, no error
            r[3] = 0x80;
            r[4] = 0, r[5] = 1, r[6] = 0, r[7] = 1;  // one question, one answer
            r[8] = r[9] = r[10] = r[11] = 0;
            // The answer record holds a compression pointer to the name at offset 12, the queried
            // type, class IN, and a 32-bit TTL of 60.
            const unsigned char head[] = {0xc0, 12, q[end - 4], q[end - 3], 0, 1, 0, 0, 0, 60};
            r.insert(r.end(), head, head + sizeof head);
            unsigned char address[16];
            const int size = family == Family::V6 ? 16 : 4;
            ::inet_pton(family == Family::V6 ? AF_INET6 : AF_INET, loopback(family), address);
            // RDLENGTH comes as two bytes, followed by the 4- or 16-byte loopback address.
            r.push_back(0);
            r.push_back(static_cast<unsigned char>(size));
            r.insert(r.end(), address, address + size);
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }

    std::vector<Family> answered_;
    int fd_ = -1;
    // stop_ and silent_ are atomic because the serve thread and the test thread both touch them.
    std::atomic<bool> stop_{false};
    std::atomic<int> silent_{0};
    std::thread thread_;
};

// The peer's address family tells which of the two addresses actually served.
int family_of_peer(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return s.ss_family;
}

}  // namespace

// The limit is 1000 ms when the bad address drops SYNs and 200 ms when it refuses. Both are far
// below the 30 s deadline, so passing shows the client moved to the second address well before it.
TEST(Connect, TheSecondAddressIsTriedWhenTheFirstRefusesOrDropsSyns) {
    struct Case {
        Family bad, good;
        Fault fault;
        std::chrono::milliseconds within;
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {Family::V6, Family::V4, Fault::DropsSyns, milliseconds(1000)},
        {Family::V4, Family::V6, Fault::DropsSyns, milliseconds(1000)},
        {Family::V6, Family::V4, Fault::Refuses, milliseconds(200)},
        {Family::V4, Family::V6, Fault::Refuses, milliseconds(200)},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(loopback(c.bad)) +
                                 (c.fault == Fault::Refuses ? " refuses" : " drops SYNs");
        TwoAddresses addresses(c.bad, c.good, c.fault);
        ASSERT_NE(addresses.port(), 0) << what;
        const auto start = Clock::now();
        auto fd = imap::connect_tcp("both.test", addresses.port(), start + std::chrono::seconds(30));
        const auto took = Clock::now() - start;
        ASSERT_TRUE(fd) << what << ": " << fd.error().text();
        EXPECT_EQ(family_of_peer(fd.value()), c.good == Family::V6 ? AF_INET6 : AF_INET) << what;
        // served confirms the connection reached the good listener's queue, not just that some
        // socket opened.
        EXPECT_TRUE(addresses.served()) << what;
        EXPECT_LT(took, c.within) << what;
        ::close(fd.value());
    }
}

// With a single address that never answers, the result has to come from the 600 ms deadline. The
// checks allow 10 ms early and up to 900 ms late.
TEST(Connect, AnAddressThatDropsSynsEndsAtTheDeadline) {
    const int blackhole = bound(Family::V4, 0);
    ASSERT_GE(blackhole, 0);
    ::listen(blackhole, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(blackhole, reinterpret_cast<sockaddr*>(&a), &len);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), len);
    const auto start = Clock::now();
    auto fd = imap::connect_tcp("127.0.0.1", ntohs(a.sin_port), start + std::chrono::milliseconds(600));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().timed_out) << fd.error().text();
    EXPECT_GE(took, std::chrono::milliseconds(590));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    ::close(filler);
    ::close(blackhole);
}

// In each case connect_tcp must go ahead with the answered family instead of waiting out the
// silent query.
TEST(Connect, AResolverThatNeverAnswersOneFamilyDoesNotHoldUpTheOther) {
    struct Case {
        const char* what;
        std::vector<Family> answered;
        Family listening;
    };
    const Case cases[] = {
        {"AAAA never answered", {Family::V4}, Family::V4},
        {"A never answered", {Family::V6}, Family::V6},
        // Both answered: IPv6 is tried first and refuses; IPv4 serves.
        {"both answered", {Family::V4, Family::V6}, Family::V4},
    };
    for (const Case& c : cases) {
        ScriptedResolver resolver(c.answered);
        const int listener = bound(c.listening, 0);
        ASSERT_GE(listener, 0) << c.what;
        ::listen(listener, 8);
        // Far below c-ares' own retries of the silent query (5 s and on).
        const auto start = Clock::now();
        auto fd = imap::connect_tcp("mail.scripted-resolver.test", port_of(listener),
                                    start + std::chrono::seconds(4));
        ASSERT_TRUE(fd) << c.what << ": " << fd.error().text();
        EXPECT_EQ(family_of_peer(fd.value()), c.listening == Family::V6 ? AF_INET6 : AF_INET) << c.what;
        ::close(fd.value());
        ::close(listener);
    }
}

// With no record type answered, resolving must end at the 300 ms deadline. At least two queries
// must have reached the server unanswered.
TEST(Connect, ANameNoResolverAnswersEndsAtTheDeadline) {
    ScriptedResolver resolver({});
    auto fd = imap::connect_tcp("mail.scripted-resolver.test", 993,
                                Clock::now() + std::chrono::milliseconds(300));
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().timed_out);
    EXPECT_EQ(fd.error().detail, "resolving \"mail.scripted-resolver.test\" timed out");
    EXPECT_GE(resolver.silent_queries(), 2);
}
