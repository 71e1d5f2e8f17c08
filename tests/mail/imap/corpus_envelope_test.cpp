// The sender column of the message corpus (see message_corpus_test.cpp) as the client shows it:
// every message APPENDed to the real Dovecot of tests/mailserver/with-mail-servers.sh, the list
// read through ImapClient::get_mail_list (the server's ENVELOPE and our reading of it), each
// sender's address held against Python's email package reading the same file. Where Dovecot's
// envelope gives a sender otherwise, tests/support/message_corpus.cpp lists it with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/imap/client.hpp"
#include "mail/imap/connection.hpp"
#include "mail/imap/session.hpp"
#include "support/mail_env.hpp"
#include "support/message_corpus.hpp"

using namespace velmorind::mail;
namespace vt = velmorind::testing;

namespace {

const test_corpus::Columns kColumns = {"from"};

std::unique_ptr<ImapSession> login(const vt::TestUser& user) {
    auto ctx = imap::make_tls_context();
    if (!ctx) return nullptr;
    auto stream = imap::open_tls(ctx.value(), vt::mail_env().host(), vt::kImapsPort);
    if (!stream) return nullptr;
    auto s = std::make_unique<ImapSession>(std::move(stream).value());
    if (!s->read_greeting()) return nullptr;
    if (!s->run({imap::atom("LOGIN"), imap::str(user.address), imap::str(user.password)}, true)) return nullptr;
    return s;
}

// The address of a sender as the list shows it ("Name <address>" or "address"); nothing for
// a message without one.
nlohmann::json address_of(const std::string& shown) {
    if (shown.empty()) return nullptr;
    const std::size_t open = shown.rfind(" <");
    if (shown.back() != '>' || open == std::string::npos) return shown;
    return shown.substr(open + 2, shown.size() - open - 3);
}

}  // namespace

TEST(MessageCorpusEnvelope, SenderAgreesWithPythonsEmailPackage) {
    const std::vector<std::filesystem::path> files = test_corpus::corpus_files();
    ASSERT_GE(files.size(), 100u) << "corpus packages missing: run scripts/install-deps.sh";
    const nlohmann::json reference = test_corpus::python_reference(files);
    ASSERT_TRUE(reference.is_object());

    const vt::TestUser user = vt::fresh_user();
    std::unique_ptr<ImapSession> raw;
    // Dovecot may take a moment to see the new line of its password file.
    for (int i = 0; i < 50 && !(raw = login(user)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(raw) << "no login for " << user.address;
    for (const auto& file : files) {
        auto appended = raw->run({imap::atom("APPEND"), imap::str("INBOX"), imap::atom("()"),
                                  imap::literal(test_corpus::file_bytes(file))});
        ASSERT_TRUE(appended) << test_corpus::short_name(file) << ": " << appended.error().text();
    }

    ImapClient client(MailConfig{user.address, user.address, vt::mail_env().host(), vt::mail_env().host(),
                                 vt::kImapsPort, vt::kSubmissionPort, true});
    ASSERT_TRUE(client.connect(user.password));
    const auto count = static_cast<std::uint32_t>(files.size());
    auto headers = client.get_mail_list("INBOX", 0, count);
    ASSERT_TRUE(headers) << headers.error().long_form();
    ASSERT_EQ(headers.value().size(), files.size());

    std::set<std::string> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string name = test_corpus::short_name(files[i]);
        SCOPED_TRACE(name);
        const MailHeader& header = headers.value()[count - 1 - i];  // newest first
        ASSERT_EQ(header.uid, i + 1);
        const nlohmann::json mine = {{"from", address_of(header.from)}};
        test_corpus::expect_agrees(name, mine, reference.at(files[i].string()), seen, {}, kColumns);
    }
    test_corpus::expect_all_listed_seen(seen, {}, kColumns);
}
