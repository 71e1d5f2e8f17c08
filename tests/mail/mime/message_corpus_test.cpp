// Real messages nobody here wrote (the public test suites of tests/support/message_corpus.hpp),
// each read by our parse and held against Python's email package (policy.default): subject,
// date, whether a text body exists and the bytes of every attachment Python finds. The sender comes
// from the server's envelope, so tests/mail/imap/dovecot_test.cpp holds it, through the server.
// Where the two differ and our reading is the right one, the difference is listed (in
// tests/support/message_corpus.cpp) with the reason; any other difference, and a listed one
// that has gone away, fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mail/mime/date.hpp"
#include "mail/mime/encoded_words.hpp"
#include "mail/mime/message.hpp"
#include "support/message_corpus.hpp"

namespace fs = std::filesystem;
using namespace velmorind::mail;

namespace {

const test_corpus::Columns kColumns = {"subject", "date", "body", "attachments"};

nlohmann::json ours(const std::string& bytes) {
    nlohmann::json out = {{"subject", nullptr}, {"date", nullptr}, {"body", false},
                          {"attachments", nlohmann::json::array()}};
    if (auto subject = test_corpus::raw_header(bytes, "Subject")) out["subject"] = decode_mime_header(*subject);
    if (auto date = test_corpus::raw_header(bytes, "Date")) {
        if (auto dt = parse_date(*date)) out["date"] = format_date_time(*dt);
    }
    auto parsed = parse_message(bytes);
    if (!parsed) {
        out["parse_failed"] = true;
        return out;
    }
    out["body"] = parsed->body_text.has_value();
    for (const Attachment& a : parsed->attachments) out["attachments"].push_back(test_corpus::attachment_hashes(a.data.value_or(std::vector<std::uint8_t>{})));
    return out;
}

}  // namespace

TEST(MessageCorpus, AgreesWithPythonsEmailPackage) {
    const std::vector<fs::path> files = test_corpus::corpus_files();
    ASSERT_GE(files.size(), 100u) << "corpus packages missing: run scripts/install-deps.sh";
    const nlohmann::json reference = test_corpus::python_reference(files);
    ASSERT_TRUE(reference.is_object());

    std::set<std::string> listed_seen;
    int compared = 0;
    for (const fs::path& file : files) {
        const std::string name = test_corpus::short_name(file);
        SCOPED_TRACE(name);
        const nlohmann::json& theirs = reference.at(file.string());
        const nlohmann::json mine = ours(test_corpus::file_bytes(file));
        EXPECT_FALSE(mine.contains("parse_failed")) << "Python reads it, we cannot open it";
        test_corpus::expect_agrees(name, mine, theirs, listed_seen, {}, kColumns);
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(files.size()));
    test_corpus::expect_all_listed_seen(listed_seen, {}, kColumns);
}
