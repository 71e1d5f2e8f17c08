// Connecting to a name with addresses of both families, on loopback, as any user: an address
// that drops SYNs (a listener with backlog 0 whose queue is full) or refuses must not keep the
// client from the address that serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/imap/connection.hpp"

using namespace velmorind::mail;
using Clock = std::chrono::steady_clock;

namespace {

enum class Family { V6, V4 };
enum class Fault { Refuses, DropsSyns };

const char* loopback(Family f) { return f == Family::V6 ? "::1" : "127.0.0.1"; }

// A socket bound to the loopback address of a family on `port` (0: any), or -1.
int bound(Family f, std::uint16_t port) {
    const int fd = ::socket(f == Family::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    socklen_t len;
    if (f == Family::V6) {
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
        std::ofstream(hosts_) << loopback(bad) << " both.test\n" << loopback(good) << " both.test\n";
        ::setenv("CARES_HOSTS", hosts_.c_str(), 1);
        velmorind::mail::testing::use_hosts_file_from_environment(true);
        // A port free in both families.
        for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
            const int listener = bound(good, 0);
            const int other = bound(bad, port_of(listener));
            if (other < 0) {
                ::close(listener);
                continue;
            }
            listener_ = listener;
            port_ = port_of(listener);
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
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    std::filesystem::path hosts_;
    int listener_ = -1, blackhole_ = -1, filler_ = -1;
    std::uint16_t port_ = 0;
};

int family_of_peer(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return s.ss_family;
}

}  // namespace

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
        EXPECT_TRUE(addresses.served()) << what;
        EXPECT_LT(took, c.within) << what;
        ::close(fd.value());
    }
}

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
