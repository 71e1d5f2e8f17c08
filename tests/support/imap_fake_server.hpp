#pragma once
// Runs tests/fake_imap/fake_imap.py: a TLS IMAP server that plays a script ("S: ..." lines it
// sends, "C: ..." lines it reads) and records the exact bytes the client sent.
// Needs the environment of tests/mailserver/with-mail-servers.sh (test certificate, host names).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmorind::test {

// The value of an environment variable of the mail-server wrapper, or "" when it is unset.
std::string mail_env(const char* name);
// True when running under tests/mailserver/with-mail-servers.sh.
bool have_mail_servers();
inline constexpr const char* kNeedServers = "run under tests/mailserver/with-mail-servers.sh";

class FakeImapServer {
public:
    explicit FakeImapServer(const std::string& script);
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool started() const { return port_ != 0; }
    // Waits until the script has ended (the client closed or the server gave up) and returns
    // every byte the client sent, connection after connection.
    std::string finish();

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace velmorind::test
