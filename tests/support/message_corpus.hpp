#pragma once
// The message corpus: the test mail of public test suites (Python's test_email data, enmime's
// MIME test data, flufl.bounce's bounces, dkimpy's messages from Debian's packages; the .eml
// fixtures of the npm packages WildDuck, eml-format and mailparser2), and Python's email
// package as the reference reading of each message.
#include <filesystem>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_corpus {

// Every message file of the corpus, sorted.
std::vector<std::filesystem::path> corpus_files();

// Python's reading (tests/mail/mime/corpus_reference.py) of each file, keyed by its path.
nlohmann::json python_reference(const std::vector<std::filesystem::path>& files);

// The value of the first header `name` of a message, unfolded (line breaks before white space
// removed), as an IMAP server's envelope gives it; nothing when the message has no such header.
std::optional<std::string> raw_header(std::string_view message, std::string_view name);

// The bytes of a corpus file, and its name as the comparison and the lists give it ("dir/file").
std::string file_bytes(const std::filesystem::path& file);
std::string short_name(const std::filesystem::path& file);

// SHA-256 of bytes, in lower-case hex (Python's hashlib.sha256().hexdigest()).
std::string sha256_hex(const std::vector<std::uint8_t>& data);
// One attachment as the corpus comparison holds it: the hashes of its bytes as they are and
// with every CRLF as LF.
nlohmann::json attachment_hashes(const std::vector<std::uint8_t>& data);

// Fields ("subject", "from", "date", "body", "attachments") of corpus files ("dir/file") that
// are known to differ from Python's reading, each with the reason.
using Differences = std::map<std::string, std::map<std::string, std::string>>;

// The fields a comparison holds: a test compares those its reading of a message gives.
using Columns = std::set<std::string>;
inline const Columns kAllColumns = {"subject", "from", "date", "body", "attachments"};

// Holds our reading of one corpus file ("dir/file") against Python's in `columns`: subject,
// from, date and body equal, and every attachment Python finds among ours, except the
// differences listed (ours being right, Dovecot's envelope giving a sender otherwise, and
// `also`), which must still differ. Each listed difference met goes into `seen`.
void expect_agrees(const std::string& name, const nlohmann::json& mine, const nlohmann::json& theirs,
                   std::set<std::string>& seen, const Differences& also = {},
                   const Columns& columns = kAllColumns);
// Every listed difference (and every one of `also`) in `columns` was met.
void expect_all_listed_seen(const std::set<std::string>& seen, const Differences& also = {},
                            const Columns& columns = kAllColumns);

}  // namespace test_corpus
