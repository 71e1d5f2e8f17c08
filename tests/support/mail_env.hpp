// Helpers for tests against the real Dovecot and Postfix that
// tests/mailserver/with-mail-servers.sh starts (see tests/mailserver/README.md).
//
//   TEST(Send, ReachesInbox) {
//     const auto& env = velmorind::testing::mail_env();   // fails the test outside the script
//     auto from = velmorind::testing::fresh_user();
//     auto to = velmorind::testing::fresh_user();
//     ... send from `from` to `to` via env.host():587 ...
//     auto msgs = velmorind::testing::maildir_messages(to, "INBOX", 1);
//     ASSERT_EQ(msgs.size(), 1u);
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmorind::testing {

// The ports the servers listen on, all on 127.0.0.1.
inline constexpr std::uint16_t kImapsPort = 993;          // MOVE advertised
inline constexpr std::uint16_t kImapsNoMovePort = 1993;   // same mailboxes, MOVE not advertised
inline constexpr std::uint16_t kSubmissionPort = 587;     // STARTTLS required, then AUTH
inline constexpr std::uint16_t kSubmissionTlsPort = 465;  // TLS from the first byte
inline constexpr std::uint16_t kSubmissionPlainPort = 2587;  // no STARTTLS offered

// The VM_TEST_* variables the script exports.
struct MailEnv {
    std::string dir;          // VM_TEST_DIR: temp dir holding mail, rawlogs, logs
    std::string domain;       // VM_TEST_DOMAIN (example.test)
    std::string domain2;      // VM_TEST_DOMAIN2 (sample.test)
    std::string wrong_host;   // VM_TEST_WRONG_HOST: 127.0.0.1 but not in the certificate
    std::string ca_cert;      // VM_TEST_CA_CERT (PEM)
    std::string server_cert;  // VM_TEST_SERVER_CERT (PEM), for scripted fake servers
    std::string server_key;   // VM_TEST_SERVER_KEY (PEM)

    std::string host() const { return "mail." + domain; }
    std::string host2() const { return "mail." + domain2; }
};

// True when running under with-mail-servers.sh.
bool have_mail_env();

// The environment; throws std::runtime_error("run under tests/mailserver/with-mail-servers.sh")
// when VM_TEST_DIR is unset, which gtest reports as the test's failure.
const MailEnv& mail_env();

struct TestUser {
    std::string address;
    std::string password;
};

// The accounts every run starts with. Tests that change a mailbox should rather use fresh_user().
TestUser alice();  // alice@example.test
TestUser bob();    // bob@example.test
TestUser carol();  // carol@example.test
TestUser dave();   // dave@sample.test

// Adds an account to the running servers (tests/mailserver/add-user.sh); throws
// std::runtime_error with the script's message when that fails (bad or existing address).
TestUser add_user(const std::string& address, const std::string& password);

// Adds an account with a name no other call (in any test process of the run) gets, in
// `domain` (default: VM_TEST_DOMAIN), so a test has its mailboxes to itself.
TestUser fresh_user(std::string_view domain = {});

// The directory of an IMAP folder under a user's Maildir, as Dovecot lays it out: "" for
// INBOX, else "." + the name in modified UTF-7 ("Sent" -> ".Sent", "Entwürfe" ->
// ".Entw&APw-rfe"); the hierarchy separator is '.'.
std::string maildir_folder(std::string_view folder);

// The raw bytes of every message file in the folder (new/ and cur/, in delivery order). Delivery is asynchronous: waits up to `wait` for at
// least `at_least` messages, then returns whatever is there; the caller asserts the count.
std::vector<std::string> maildir_messages(const TestUser& user, std::string_view folder = "INBOX",
                                          std::size_t at_least = 0,
                                          std::chrono::milliseconds wait = std::chrono::seconds(10));

// Every command the user's IMAP clients sent after login: Dovecot's rawlog *.in files, oldest
// session first, one line per command as "<unix time> <tag> <command>", written as the
// commands arrive (LOGIN itself is not in it).
std::string rawlog_in(const TestUser& user);

}  // namespace velmorind::testing
