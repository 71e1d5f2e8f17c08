// Real messages nobody here wrote (Python's email test data, enmime's MIME test data), each
// read by our parse and held against Python's email package (policy.default): subject, sender
// address, date, whether a text body exists and the bytes of every attachment Python finds.
// Where the two differ and our reading is the right one, the difference is listed below with
// the reason; any other difference, and a listed one that has gone away, fails.
#include <gmime/gmime.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mail/gmime_init.hpp"
#include "mail/imap_client.hpp"
#include "mail/imap_mime.hpp"
#include "support/message_corpus.hpp"

namespace fs = std::filesystem;
using namespace velmorind::mail;

namespace {

// Differences where our client is right, by file name and field.
const std::map<std::string, std::map<std::string, std::string>> kOursIsRight = {
    // "From: MAILER DAEMON <>": the null return path is no address; Python gives the text "<>".
    {"data/msg_43.txt", {{"from", "no address in <>"}}},
    // The From list holds a valid first mailbox before a broken encoded word; Python gives up
    // on the whole header, we give the first address.
    {"mail/qp-utf8-header-recursed.raw", {{"from", "first mailbox is valid"}}},
    // A text/plain attachment's line ends stay as the message carries them (CRLF); Python
    // turns them into its own "\n", so the bytes differ.
    {"mail/inlinemultipart.raw", {{"attachments", "CRLF kept"}}},
    {"mail/malformed-multiple-address-header-values.raw", {{"attachments", "CRLF kept"}}},
    // A message whose only part is inline text with a file name: we show it as the body (as
    // Python's get_body does too); Python's attachment list counts it because it has a name.
    {"parts/chardet-fail.raw", {{"attachments", "the only part is the body"}}},
    {"parts/header-only.raw", {{"attachments", "the only part is the body"}}},
};

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    std::string hex;
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

nlohmann::json ours(const std::string& bytes) {
    nlohmann::json out = {{"subject", nullptr}, {"from", nullptr}, {"date", nullptr},
                          {"body", false},      {"attachments", nlohmann::json::array()}};
    if (auto subject = test_corpus::raw_header(bytes, "Subject")) out["subject"] = decode_mime_header(*subject);
    if (auto from = test_corpus::raw_header(bytes, "From")) {
        if (auto addr = test_corpus::first_address(*from)) out["from"] = *addr;
    }
    if (auto date = test_corpus::raw_header(bytes, "Date")) {
        if (auto dt = parse_date(*date)) out["date"] = format_date_time(*dt);
    }
    auto parsed = parse_message(bytes);
    if (!parsed) {
        out["parse_failed"] = true;
        return out;
    }
    out["body"] = parsed->body_text.has_value();
    for (const Attachment& a : parsed->attachments) out["attachments"].push_back(sha256_hex(a.data.value_or(std::vector<std::uint8_t>{})));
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
        const std::string name = file.parent_path().filename().string() + "/" + file.filename().string();
        SCOPED_TRACE(name);
        const nlohmann::json& theirs = reference.at(file.string());
        const nlohmann::json mine = ours(read_file(file));
        EXPECT_FALSE(mine.contains("parse_failed")) << "Python reads it, we cannot open it";
        const auto listed = kOursIsRight.find(name);
        for (const char* field : {"subject", "from", "date", "body"}) {
            const bool known = listed != kOursIsRight.end() && listed->second.count(field);
            if (known) listed_seen.insert(name + ":" + field);
            if (known) {
                EXPECT_NE(mine[field], theirs[field]) << field << ": listed as differing, but agrees now";
            } else {
                EXPECT_EQ(mine[field], theirs[field]) << field;
            }
        }
        // Every attachment Python finds, we give with the same bytes (we may show more parts as
        // files, such as unnamed inline pictures).
        const bool known = listed != kOursIsRight.end() && listed->second.count("attachments");
        if (known) listed_seen.insert(name + ":attachments");
        bool all_found = true;
        for (const auto& hash : theirs["attachments"]) {
            const auto& list = mine["attachments"];
            if (std::find(list.begin(), list.end(), hash) == list.end()) all_found = false;
        }
        if (known) {
            EXPECT_FALSE(all_found) << "attachments: listed as differing, but agree now";
        } else {
            EXPECT_TRUE(all_found) << "attachments: " << theirs["attachments"] << " vs " << mine["attachments"];
        }
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(files.size()));
    for (const auto& [file, fields] : kOursIsRight) {
        for (const auto& [field, why] : fields) {
            EXPECT_TRUE(listed_seen.count(file + ":" + field)) << file << " is listed but not in the corpus";
        }
    }
}
