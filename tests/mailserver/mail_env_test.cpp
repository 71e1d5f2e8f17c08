// The test helpers of support/mail_env.hpp against the real servers, driven by libcurl so
// that nothing of our own mail code is involved. Run under with-mail-servers.sh.
#include "support/mail_env.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vt = velmorind::testing;

namespace {

// Holds the bytes to upload and how many of them `read_upload` has already handed to curl.
struct Upload {
    std::string data;
    std::size_t offset = 0;
};

// Copies at most `size * count` bytes from `offset` on. Once everything is consumed it returns 0,
// which curl takes as end of upload. With 10 bytes and a 4-byte buffer, the calls return 4, 4, 2,
// 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, up->data.size() - up->offset);
    std::memcpy(buffer, up->data.data() + up->offset, n);
    up->offset += n;
    return n;
}

// Claims every byte, so curl does not report a write error; server output such as IMAP responses
// is ignored.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One libcurl transfer; returns curl's error text, empty on success.
std::string transfer(const std::string& url, const vt::TestUser& user, const std::string& upload,
                     const char* custom_request = nullptr, curl_slist* recipients = nullptr,
                     const char* mail_from = nullptr) {
    CURL* curl = curl_easy_init();
    Upload up{upload};
    // Starting empty keeps the text after ": " blank when curl writes no detail.
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.address.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, user.password.c_str());
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    if (custom_request != nullptr) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, custom_request);
    if (recipients != nullptr) curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    if (mail_from != nullptr) curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mail_from);
    // An empty `upload` sets up no upload, as for the IMAP CREATE, which sends only the custom
    // command.
    if (!upload.empty()) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &up);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // A failure is returned as curl's code text, then ": ", then the error buffer.
    return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc)) + ": " + error;
}

// Builds a minimal message with CRLF line ends, a blank line and a one-line body.
std::string message(const std::string& from, const std::string& to, const std::string& subject) {
    return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

}  // namespace

TEST(MaildirFolder, MapsImapNamesToDovecotDirectories) {
    const struct {
        const char* folder;
        const char* dir;
    } cases[] = {
        {"INBOX", ""},
        {"inbox", ""},
        {"Sent", ".Sent"},
        {"Archive.2024", ".Archive.2024"},
        {"A&B", ".A&-B"},
        {"Entw\xC3\xBCrfe", ".Entw&APw-rfe"},
        {"\xEB\xB3\xB4\xEB\x82\xB8\xED\x8E\xB8\xEC\xA7\x80\xED\x95\xA8", ".&vPSwuNO4ycDVaA-"},  // 보낸편지함
        {"x\xF0\x9F\x98\x80y", ".x&2D3eAA-y"},  // outside the BMP: a surrogate pair
    };
    // INBOX in any case maps to the maildir root (""). Every other name gets a leading ".", and
    // "&" and non-ASCII names are written in IMAP's modified UTF-7.
    for (const auto& c : cases) EXPECT_EQ(vt::maildir_folder(c.folder), c.dir) << c.folder;
    // A name ending in a cut-off UTF-8 sequence is rejected with `invalid_argument`.
    EXPECT_THROW(vt::maildir_folder("bad\xC3"), std::invalid_argument);
}

TEST(MailEnv, SubmittedMailReachesTheRecipientsInboxInOrder) {
    const auto& env = vt::mail_env();
    const auto from = vt::fresh_user();
    const auto to = vt::fresh_user(env.domain2);
    // Recipient addresses are bracketed. The one list serves both submissions and is freed after
    // the loop.
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to.address + ">").c_str());
    for (std::size_t n = 1; n <= 2; ++n) {
        // One at a time: the second is submitted only after the first has arrived.
        const std::string error =
            transfer("smtp://" + env.host() + ":" + std::to_string(vt::kSubmissionPort), from,
                     message(from.address, to.address, "helper check " + std::to_string(n)),
                     nullptr, rcpt, ("<" + from.address + ">").c_str());
        EXPECT_EQ(error, "");
        // Waiting for `n` messages before the next submission makes the maildir order equal the
        // submission order, which the index checks below depend on.
        EXPECT_EQ(vt::maildir_messages(to, "INBOX", n).size(), n);
    }
    curl_slist_free_all(rcpt);

    const auto messages = vt::maildir_messages(to);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("Subject: helper check 1"), std::string::npos);
    EXPECT_NE(messages[1].find("Subject: helper check 2"), std::string::npos);
    // Submitting must not leave a copy in the sender's own INBOX.
    EXPECT_TRUE(vt::maildir_messages(from, "INBOX").empty());
}

TEST(MailEnv, AppendedMessageAppearsInNamedFolderAndRawlog) {
    const auto& env = vt::mail_env();
    const auto user = vt::fresh_user();
    const std::string imaps = "imaps://" + env.host() + ":" + std::to_string(vt::kImapsPort) + "/";
    // CREATE is issued as a custom request on the account root, with no upload.
    ASSERT_EQ(transfer(imaps, user, "", "CREATE Entw&APw-rfe"), "");
    // The URL names the folder with "&" percent-encoded as %26. The upload makes curl APPEND the
    // message there.
    ASSERT_EQ(transfer(imaps + "Entw%26APw-rfe", user, message(user.address, user.address, "draft")), "");

    // Reading the folder by its UTF-8 name checks that `maildir_folder` finds the directory
    // Dovecot created for it.
    const auto drafts = vt::maildir_messages(user, "Entw\xC3\xBCrfe", 1);
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_NE(drafts[0].find("Subject: draft"), std::string::npos);
    EXPECT_TRUE(vt::maildir_messages(user, "INBOX").empty());

    // The raw log must show both commands with the folder name as sent on the wire.
    const std::string log = vt::rawlog_in(user);
    EXPECT_NE(log.find("CREATE Entw&APw-rfe"), std::string::npos) << log;
    EXPECT_NE(log.find("APPEND Entw&APw-rfe"), std::string::npos) << log;
}

TEST(MailEnv, AddUserRejectsDuplicatesAndForeignDomains) {
    const auto user = vt::fresh_user();
    // `add_user` throws for an existing address, a domain outside the environment, and an address
    // without "@". Successive `fresh_user` calls give distinct addresses.
    EXPECT_THROW(vt::add_user(user.address, "other"), std::runtime_error);
    EXPECT_THROW(vt::add_user("someone@elsewhere.test", "pw"), std::runtime_error);
    EXPECT_THROW(vt::add_user("no-at-sign", "pw"), std::runtime_error);
    EXPECT_NE(vt::fresh_user().address, vt::fresh_user().address);
}
